import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Drovel

// The app's button in four variants: "filled" (primary), "tonal"
// (secondary container), "outlined" and "text". Labels keep their case (the
// Material style would upper-case them) and are plain text.
T.Button {
    id: control

    property string variant: "filled"
    property string iconName
    readonly property AppTheme theme: ApplicationWindow.window ? ApplicationWindow.window.theme : null
    readonly property bool isText: variant === "text"

    readonly property color foreground: {
        if (!theme) return "transparent"
        if (!enabled) return theme.withAlpha(theme.onSurface, 0.38)
        switch (variant) {
        case "filled": return theme.onPrimary
        case "tonal": return theme.onSecondaryContainer
        default: return theme.primary
        }
    }
    readonly property color fill: {
        if (!theme || variant === "outlined" || isText) return "transparent"
        if (!enabled) return theme.withAlpha(theme.onSurface, 0.12)
        return variant === "filled" ? theme.primary : theme.secondaryContainer
    }

    implicitWidth: Math.max(implicitBackgroundWidth + leftInset + rightInset,
                            implicitContentWidth + leftPadding + rightPadding)
    implicitHeight: Math.max(implicitBackgroundHeight + topInset + bottomInset,
                             implicitContentHeight + topPadding + bottomPadding)

    leftPadding: isText ? 12 : 24
    rightPadding: isText ? 12 : 24
    topPadding: 8
    bottomPadding: 8
    spacing: 8
    font.capitalization: Font.MixedCase
    font.pixelSize: 14
    font.weight: Font.Medium

    contentItem: RowLayout {
        spacing: control.spacing
        AppIcon {
            visible: control.iconName !== ""
            name: control.iconName
            size: 18
            color: control.foreground
        }
        Label {
            Layout.fillWidth: true
            text: control.text
            textFormat: Text.PlainText
            font: control.font
            color: control.foreground
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            elide: Text.ElideRight
        }
    }

    background: Rectangle {
        implicitWidth: 64
        implicitHeight: control.isText ? 40 : (control.theme ? control.theme.buttonMinHeight : 48)
        radius: control.theme ? control.theme.buttonRadius : 12
        color: control.fill
        border.width: control.variant === "outlined" ? 1 : 0
        border.color: control.theme ? (control.enabled ? control.theme.outline
                                                      : control.theme.withAlpha(control.theme.onSurface, 0.12)) : "transparent"

        Ripple {
            clip: true
            clipRadius: parent.radius
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: control.theme ? control.theme.withAlpha(control.foreground, 0.12) : "transparent"
        }
    }
}
