import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The actions of one history result: the rows it is given (each
// {id, icon, label, destructive}) and Cancel. Answers the chosen row's id
// through its handle; Cancel and dismissing answer nothing.
BottomSheet {
    id: sheet
    objectName: "historyActionsSheet"

    property var rows: []
    property string cancelText

    Repeater {
        model: sheet.rows
        delegate: ItemDelegate {
            id: row
            required property var modelData
            readonly property color tint: modelData.destructive ? AppTheme.statusError : AppTheme.statusProgress
            objectName: "historyAction_" + modelData.id
            width: sheet.width
            leftPadding: 24
            rightPadding: 24
            onClicked: sheet.navHandle.close(row.modelData.id)
            contentItem: RowLayout {
                spacing: 16
                Rectangle {
                    implicitWidth: 36
                    implicitHeight: 36
                    radius: 10
                    color: AppTheme.withAlpha(row.tint, 0.12)
                    AppIcon {
                        anchors.centerIn: parent
                        name: row.modelData.icon
                        size: 20
                        color: row.tint
                    }
                }
                Label {
                    objectName: "historyActionLabel"
                    Layout.fillWidth: true
                    text: row.modelData.label
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    font.weight: Font.Bold
                    color: row.modelData.destructive ? AppTheme.statusError : AppTheme.onSurface
                }
            }
        }
    }

    Item { width: sheet.width; height: 8 }

    AppButton {
        objectName: "historyActionsCancel"
        x: 24
        width: sheet.width - 48
        variant: "outlined"
        text: sheet.cancelText
        onClicked: sheet.navHandle.close()
    }
}
