import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import Drovel

// A text field filled with the page colour and outlined with corner
// radius 12; the outline turns primary and 2 pixels wide while focused.
T.TextField {
    id: control


    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset, 200)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             contentHeight + topPadding + bottomPadding)

    leftPadding: AppTheme.textFieldPaddingHorizontal
    rightPadding: leftPadding
    topPadding: AppTheme.textFieldPaddingVertical
    bottomPadding: topPadding
    font.pixelSize: 16

    color: AppTheme.onSurface
    selectionColor: AppTheme.primary
    selectedTextColor: AppTheme.onPrimary
    placeholderTextColor: AppTheme.onSurfaceVariant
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
        horizontalAlignment: control.horizontalAlignment
        verticalAlignment: Text.AlignVCenter
        elide: Text.ElideRight
    }

    background: Rectangle {
        implicitHeight: 52
        radius: AppTheme.textFieldRadius
        color: AppTheme.textFieldFill
        border.width: control.activeFocus ? 2 : 1
        border.color: control.activeFocus ? AppTheme.primary : AppTheme.outline
    }
}
