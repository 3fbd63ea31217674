import QtQuick
import QtQuick.Templates as T
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Drovel

// A round icon button (40 x 40 unless told otherwise) whose text is its
// tooltip, shown while the pointer rests on it.
T.AbstractButton {
    id: control

    property string iconName
    property real iconSize: 24
    property color iconColor: AppTheme.onSurfaceVariant
    property bool outlinedGlyph: false

    implicitWidth: 40
    implicitHeight: 40
    hoverEnabled: true
    focusPolicy: Qt.TabFocus

    ToolTip.text: control.text
    ToolTip.visible: control.hovered && control.text !== ""
    ToolTip.delay: 500

    contentItem: Item {
        AppIcon {
            anchors.centerIn: parent
            name: control.iconName
            size: control.iconSize
            // An outlined form of a filled glyph: only its edge is drawn.
            color: control.outlinedGlyph ? "transparent"
                   : control.enabled ? control.iconColor
                   : AppTheme.withAlpha(AppTheme.onSurface, 0.38)
            style: control.outlinedGlyph ? Text.Outline : Text.Normal
            styleColor: control.iconColor
        }
    }

    background: Rectangle {
        radius: width / 2
        color: "transparent"
        Ripple {
            clip: true
            clipRadius: parent.radius
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: AppTheme.withAlpha(control.iconColor, 0.12)
        }
    }
}
