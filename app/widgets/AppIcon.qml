import QtQuick

// A Material icon by name, drawn with the bundled "Material Icons" font.
Text {
    id: icon

    property string name
    property real size: 24

    function glyph(n) {
        switch (n) {
        case "arrow_back": return "\ue5c4"
        case "check": return "\ue5ca"
        case "check_circle": return "\ue86c"
        case "close": return "\ue5cd"
        case "devices": return "\ue1b1"
        case "error": return "\ue000"
        case "history": return "\ue889"
        case "info": return "\ue88e"
        case "send": return "\ue163"
        case "settings": return "\ue8b8"
        case "warning": return "\ue002"
        }
        // Any other name is drawn through the font's ligatures.
        return n
    }

    text: glyph(name)
    textFormat: Text.PlainText
    font.family: "Material Icons"
    font.pixelSize: size
    width: size
    height: size
    horizontalAlignment: Text.AlignHCenter
    verticalAlignment: Text.AlignVCenter
}
