import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Asks before the selected peers are removed and untrusted: answers true
// (delete) or false (cancel); dismissing it answers nothing.
AppDialog {
    id: dialog
    objectName: "deleteDevicesDialog"

    property string text
    property string cancelText
    property string deleteText

    ColumnLayout {
        anchors.fill: parent
        spacing: 24
        Label {
            objectName: "deleteDevicesText"
            Layout.fillWidth: true
            text: dialog.text
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: AppTheme.onSurfaceVariant
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            AppButton {
                objectName: "deleteDevicesCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "outlined"
                text: dialog.cancelText
                onClicked: dialog.navHandle.close(false)
            }
            AppButton {
                id: confirm
                objectName: "deleteDevicesConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "filled"
                text: dialog.deleteText
                onClicked: dialog.navHandle.close(true)
                // White on the grey in both looks: the filled button's own
                // text colour is meant for the primary colour and is dark
                // in the dark look.
                contentItem: Label {
                    text: confirm.text
                    textFormat: Text.PlainText
                    font: confirm.font
                    color: AppTheme.onStatus
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                background: Rectangle {
                    implicitHeight: AppTheme.buttonMinHeight
                    radius: AppTheme.buttonRadius
                    color: AppTheme.statusNeutral
                    opacity: confirm.down ? 0.85 : 1
                }
            }
        }
    }
}
