import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The two files of one live-photo pair: the image with its thumbnail and
// the video with a camera glyph, each with its file name (selectable).
AppDialog {
    id: dialog
    objectName: "pairDetailsDialog"

    property url imageUrl
    property string imageName
    property string videoName

    width: Math.min(dialog.parent ? dialog.parent.width - 48 : 420, 420)

    component DetailBlock: ColumnLayout {
        id: block
        property string label
        property string fileName
        default property alias preview: previewHolder.data
        spacing: 6
        Label {
            text: block.label
            textFormat: Text.PlainText
            font.pixelSize: 13
            font.weight: Font.DemiBold
            color: AppTheme.onSurfaceVariant
        }
        RowLayout {
            spacing: 12
            Item {
                id: previewHolder
                implicitWidth: 72
                implicitHeight: 72
            }
            TextEdit {
                Layout.fillWidth: true
                text: block.fileName
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.WrapAnywhere
                font.pixelSize: 14
                color: AppTheme.onSurface
                selectionColor: AppTheme.primary
                selectedTextColor: AppTheme.onPrimary
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 16

        DetailBlock {
            objectName: "pairImageBlock"
            Layout.fillWidth: true
            label: qsTr("Image")
            fileName: dialog.imageName
            Thumbnail { source: dialog.imageUrl; side: 72 }
        }
        DetailBlock {
            objectName: "pairVideoBlock"
            Layout.fillWidth: true
            label: qsTr("Video")
            fileName: dialog.videoName
            Rectangle {
                width: 72
                height: 72
                radius: 8
                color: AppTheme.surfaceContainerHighest
                AppIcon {
                    anchors.centerIn: parent
                    name: "videocam"
                    color: AppTheme.onSurfaceVariant
                }
            }
        }
        AppButton {
            objectName: "pairDetailsClose"
            Layout.alignment: Qt.AlignRight
            variant: "text"
            text: qsTr("Close")
            onClicked: dialog.navHandle.close()
        }
    }
}
