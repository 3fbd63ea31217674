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

    objectName: "selectableCard_" + card.key
    padding: 16
    hoverEnabled: true

    background: Rectangle {
        radius: AppTheme.cardRadius
        color: root.selected ? AppTheme.withAlpha(AppTheme.primaryContainer, 0.4) : AppTheme.card
        border.width: root.selected ? 2 : 1
        border.color: root.selected ? AppTheme.primary : AppTheme.withAlpha(AppTheme.outlineVariant, 0.4)
    }

    contentItem: RowLayout {
        id: row
        spacing: 12
        AppIcon {
            objectName: "selectMark"
            name: root.selected ? "check_circle" : "radio_button_unchecked"
            color: root.selected ? AppTheme.primary : AppTheme.outline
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
                color: root.card.offline ? AppTheme.statusNeutral : AppTheme.onSurface
            }
            Label {
                visible: root.card.selectAddress !== ""
                Layout.fillWidth: true
                text: root.card.selectAddress
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                color: AppTheme.onSurfaceVariant
            }
        }
    }
}
