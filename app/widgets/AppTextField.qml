import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import Drovel

// A text field filled with the page colour and outlined with corner
// radius 12; the outline turns primary and 2 pixels wide while focused.
T.TextField {
    id: control

    readonly property AppTheme theme: ApplicationWindow.window ? ApplicationWindow.window.theme : null

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, 200)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    leftPadding: theme ? theme.textFieldPaddingHorizontal : 16
    rightPadding: leftPadding
    topPadding: theme ? theme.textFieldPaddingVertical : 14
    bottomPadding: topPadding
    font.pixelSize: 16

    color: theme ? theme.onSurface : "transparent"
    selectionColor: theme ? theme.primary : "transparent"
    selectedTextColor: theme ? theme.onPrimary : "transparent"
    placeholderTextColor: theme ? theme.onSurfaceVariant : "transparent"
    verticalAlignment: TextInput.AlignVCenter

    Text {
        x: control.leftPadding
        y: control.topPadding
        width: control.width - control.leftPadding - control.rightPadding
        height: control.height - control.topPadding - control.bottomPadding
        visible: !control.length && !control.preeditText
        text: control.placeholderText
        textFormat: Text.PlainText
        font: control.font
        color: control.placeholderTextColor
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitHeight: 52
        radius: control.theme ? control.theme.textFieldRadius : 12
        color: control.theme ? control.theme.textFieldFill : "transparent"
        border.width: control.activeFocus ? 2 : 1
        border.color: !control.theme ? "transparent"
                      : control.activeFocus ? control.theme.primary : control.theme.outline
    }
}
