import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// A peer in multi-select mode: a tap adds it to the selection or takes it
// out.
AbstractButton {
    id: root

    required property var card
    required property bool selected
    readonly property AppTheme theme: ApplicationWindow.window ? ApplicationWindow.window.theme : null

    objectName: "selectableCard_" + card.key
    padding: 16
    hoverEnabled: true

    background: Rectangle {
        radius: root.theme ? root.theme.cardRadius : 16
        color: !root.theme ? "transparent"
               : root.selected ? root.theme.withAlpha(root.theme.primaryContainer, 0.4) : root.theme.card
        border.width: root.selected ? 2 : 1
        border.color: !root.theme ? "transparent"
                      : root.selected ? root.theme.primary : root.theme.withAlpha(root.theme.outlineVariant, 0.4)
    }

    contentItem: RowLayout {
        id: row
        spacing: 12
        AppIcon {
            objectName: "selectMark"
            name: root.selected ? "check_circle" : "radio_button_unchecked"
            color: !root.theme ? "transparent" : root.selected ? root.theme.primary : root.theme.outline
        }
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                Layout.fillWidth: true
                text: root.card.selectName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: !root.theme ? "transparent"
                       : root.card.offline ? root.theme.statusNeutral : root.theme.onSurface
            }
            Label {
                visible: root.card.selectAddress !== ""
                Layout.fillWidth: true
                text: root.card.selectAddress
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                color: root.theme ? root.theme.onSurfaceVariant : "transparent"
            }
        }
    }
}
