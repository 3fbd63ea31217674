import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The invite sheet: a QR code of the makers' download page, the address,
// and buttons to copy or share it. Neither button closes it.
BottomSheet {
    id: sheet
    objectName: "shareSheet"

    required property ShareSheetModel model

    ColumnLayout {
        x: 24
        width: parent.width - 48
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: qsTr("Invite peer to download Drovel")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 22
            font.weight: Font.Bold
            color: AppTheme.onSurface
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("Scan or copy the link. The website auto-detects their OS and shows the matching download.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 14
            color: AppTheme.onSurfaceVariant
        }
        // The code stays dark on white in both looks, so any camera reads it.
        Rectangle {
            objectName: "shareQrFrame"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 8
            Layout.preferredWidth: 200 + 32
            Layout.preferredHeight: 200 + 32
            radius: 16
            color: AppTheme.qrBackground
            Image {
                objectName: "shareQr"
                anchors.centerIn: parent
                width: 200
                height: 200
                sourceSize: Qt.size(200, 200)
                source: sheet.model.qrSource
                smooth: false
                fillMode: Image.PreserveAspectFit
            }
        }
        TextEdit {
            objectName: "shareUrl"
            Layout.fillWidth: true
            text: sheet.model.inviteUrl
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            horizontalAlignment: TextEdit.AlignHCenter
            font.pixelSize: 15
            color: AppTheme.primary
            selectionColor: AppTheme.primary
            selectedTextColor: AppTheme.onPrimary
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 12
            AppButton {
                objectName: "shareCopyButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "outlined"
                iconName: "content_copy"
                text: qsTr("Copy link")
                onClicked: sheet.model.copyLink()
            }
            AppButton {
                objectName: "shareButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                iconName: "share"
                text: qsTr("Share")
                onClicked: sheet.model.share()
            }
        }
    }
}
