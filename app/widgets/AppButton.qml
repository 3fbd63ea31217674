import QtQuick
import QtQuick.Layouts
import QtQuick.Templates as T
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Drovel

// The app's button in five variants: "filled" (primary), "destructive"
// (filled in the error colour), "tonal" (secondary container), "outlined"
// and "text". Labels keep their case (the
// Material style would upper-case them) and are plain text.
T.Button {
    id: control

    property string variant: "filled"
    property string iconName
    readonly property bool isText: variant === "text"

    readonly property color foreground: {
        if (!enabled) return AppTheme.withAlpha(AppTheme.onSurface, 0.38)
        switch (variant) {
        case "filled": return AppTheme.onPrimary
        case "destructive": return AppTheme.onStatus
        case "tonal": return AppTheme.onSecondaryContainer
        default: return AppTheme.primary
        }
    }
    readonly property color fill: {
        if (variant === "outlined" || isText) return "transparent"
        if (!enabled) return AppTheme.withAlpha(AppTheme.onSurface, 0.12)
        if (variant === "destructive") return AppTheme.statusError
        return variant === "filled" ? AppTheme.primary : AppTheme.secondaryContainer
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
        implicitHeight: control.isText ? 40 : AppTheme.buttonMinHeight
        radius: AppTheme.buttonRadius
        color: control.fill
        border.width: control.variant === "outlined" ? 1 : 0
        border.color: control.enabled ? AppTheme.outline : AppTheme.withAlpha(AppTheme.onSurface, 0.12)

        Ripple {
            clip: true
            clipRadius: parent.radius
            width: parent.width
            height: parent.height
            pressed: control.pressed
            anchor: control
            active: control.enabled && (control.down || control.visualFocus || control.hovered)
            color: AppTheme.withAlpha(control.foreground, 0.12)
        }
    }
}
