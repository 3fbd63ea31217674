import QtQuick

// A Material icon by name, drawn with the bundled "Material Icons" font.
Text {
    id: icon

    property string name
    property real size: 24

    function glyph(n) {
        switch (n) {
        case "arrow_back": return "\ue5c4"
        case "attach_file": return "\ue226"
        case "check": return "\ue5ca"
        case "check_circle": return "\ue86c"
        case "checklist": return "\ue6b1"
        case "chevron_right": return "\ue5cc"
        case "close": return "\ue5cd"
        case "computer": return "\ue30a"
        case "delete": return "\ue872"
        case "desktop_windows": return "\ue30c"
        case "device_hub": return "\ue335"
        case "devices": return "\ue1b1"
        case "error": return "\ue000"
        case "folder": return "\ue2c7"
        case "folder_zip": return "\ueb2c"
        case "history": return "\ue889"
        case "info": return "\ue88e"
        case "info_outline": return "\ue88f"
        case "insert_drive_file": return "\ue24d"
        case "laptop": return "\ue31e"
        case "link_off": return "\ue16f"
        case "list": return "\ue896"
        case "lock": return "\ue897"
        case "network_check": return "\ue640"
        case "open_in_new": return "\ue89e"
        case "pause": return "\ue034"
        case "phone_android": return "\ue324"
        case "phone_iphone": return "\ue325"
        case "play_arrow": return "\ue037"
        case "qr_code": return "\uef6b"
        case "radio_button_unchecked": return "\ue836"
        case "refresh": return "\ue5d5"
        case "send": return "\ue163"
        case "settings": return "\ue8b8"
        case "share": return "\ue80d"
        case "short_text": return "\ue261"
        case "smartphone": return "\ue32c"
        case "swap_vert": return "\ue8d5"
        case "unarchive": return "\ue169"
        case "verified": return "\uef76"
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
