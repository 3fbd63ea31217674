import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A card of checks: a green check mark for "ok", an orange warning for any
// other state, the title in bold and the detail in grey beneath.
AppCard {
    id: card

    // [{ title, state, ok, detail }]
    property var rows: []

    Layout.fillWidth: true
    padding: 0
    topPadding: 4
    bottomPadding: 4

    contentItem: Column {
        Repeater {
            model: card.rows
            delegate: Item {
                required property var modelData
                required property int index
                width: parent ? parent.width : 0
                implicitHeight: row.implicitHeight + 24
                height: implicitHeight
                Rectangle {
                    visible: index > 0
                    x: 56
                    width: parent.width - 56
                    height: 1
                    color: AppTheme.outlineVariant
                }
                RowLayout {
                    id: row
                    x: 16
                    y: 12
                    width: parent.width - 32
                    spacing: 16
                    AppIcon {
                        objectName: modelData.ok ? "checkOk" : "checkWarn"
                        Layout.alignment: Qt.AlignTop
                        name: modelData.ok ? "check_circle" : "warning"
                        size: 22
                        color: AppTheme.toneColor(modelData.ok ? "ok" : "warning")
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            Layout.fillWidth: true
                            text: modelData.title
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            color: AppTheme.onSurface
                        }
                        Label {
                            Layout.fillWidth: true
                            text: modelData.detail
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 13
                            color: AppTheme.onSurfaceVariant
                        }
                    }
                }
            }
        }
    }
}
