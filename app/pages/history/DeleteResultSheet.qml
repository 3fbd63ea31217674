import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Confirms deleting one history result or clearing the history. Answers
// through its handle whether local files go too (false without the
// switch); Cancel and dismissing answer nothing. The switch starts off.
BottomSheet {
    id: sheet
    objectName: "deleteResultSheet"

    property string title
    property string message
    property bool hasLocalFiles
    // Shown instead of the message while the switch is on.
    property string warningText
    property string switchTitle
    property string switchSubtitle
    property string okText
    property string cancelText
    property bool deleteLocalFiles: false

    ColumnLayout {
        width: parent.width
        spacing: 12

        Label {
            objectName: "deleteSheetTitle"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            text: sheet.title
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 18
            font.weight: Font.Bold
            color: AppTheme.onSurface
        }
        Label {
            objectName: "deleteSheetBody"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            text: sheet.deleteLocalFiles ? sheet.warningText : sheet.message
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: AppTheme.onSurfaceVariant
        }

        ItemDelegate {
            objectName: "deleteLocalFilesRow"
            visible: sheet.hasLocalFiles
            Layout.fillWidth: true
            leftPadding: 24
            rightPadding: 16
            onClicked: localFiles.toggle()
            contentItem: RowLayout {
                spacing: 12
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2
                    Label {
                        Layout.fillWidth: true
                        text: sheet.switchTitle
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 15
                        color: AppTheme.onSurface
                    }
                    Label {
                        Layout.fillWidth: true
                        text: sheet.switchSubtitle
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 12
                        color: AppTheme.onSurfaceVariant
                    }
                }
                Switch {
                    id: localFiles
                    objectName: "deleteLocalFilesSwitch"
                    checked: sheet.deleteLocalFiles
                    onCheckedChanged: sheet.deleteLocalFiles = checked
                }
            }
        }

        AppButton {
            objectName: "deleteSheetConfirm"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            variant: "destructive"
            text: sheet.okText
            onClicked: sheet.navHandle.close(sheet.hasLocalFiles && sheet.deleteLocalFiles)
        }
        AppButton {
            objectName: "deleteSheetCancel"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 24
            variant: "outlined"
            text: sheet.cancelText
            onClicked: sheet.navHandle.close()
        }
    }
}
