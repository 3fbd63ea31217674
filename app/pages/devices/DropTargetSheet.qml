import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Which of the listed devices get the files dropped on the window
// (DropTargetSheetModel); the first one starts checked. The send button
// answers true, Cancel, a swipe down or a tap outside nothing.
BottomSheet {
    id: sheet
    objectName: "dropTargetSheet"

    required property DropTargetSheetModel targets

    height: Math.min(implicitHeight, 520, sheet.parent ? sheet.parent.height : 520)

    ColumnLayout {
        x: 24
        width: sheet.width - 48
        spacing: 4

        Label {
            objectName: "dropTargetTitle"
            Layout.fillWidth: true
            text: sheet.targets.title
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: AppTheme.onSurface
        }
        Label {
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            text: qsTr("Select multiple devices to send at once")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
        }

        ListView {
            id: list
            objectName: "dropTargetList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 300)
            clip: true
            model: sheet.targets
            boundsBehavior: Flickable.StopAtBounds
            delegate: ItemDelegate {
                id: row
                required property int index
                required property string key
                required property string title
                required property string subtitle
                required property bool ticked
                objectName: "dropTarget_" + row.key
                width: ListView.view.width
                onClicked: sheet.targets.toggle(row.index)
                contentItem: RowLayout {
                    spacing: 12
                    CheckBox {
                        objectName: "dropTargetCheck"
                        checked: row.ticked
                        onToggled: sheet.targets.toggle(row.index)
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 0
                        Label {
                            Layout.fillWidth: true
                            text: row.title
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 15
                            font.weight: Font.Bold
                            color: AppTheme.onSurface
                        }
                        Label {
                            Layout.fillWidth: true
                            text: row.subtitle
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                        }
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12
            spacing: 12
            AppButton {
                objectName: "dropTargetCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "tonal"
                text: qsTr("Cancel")
                onClicked: sheet.navHandle.close()
            }
            AppButton {
                objectName: "dropTargetSend"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "filled"
                iconName: "send"
                text: sheet.targets.sendText
                enabled: sheet.targets.canSend
                onClicked: sheet.navHandle.close(true)
            }
        }
    }
}
