import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// One live photo's still image shown large, with the "Live Photo" badge.
// Drawn from its fields; the picture plays the motion (when the opener
// gives a way to) and "Open Folder" runs the opener's action.
Page {
    id: page
    objectName: "livePhotoPreviewPage"

    property NavHandle navHandle
    property string imageSource
    property string glyph
    property string hint
    property string openFolderText
    property PreviewActions actions: null

    background: Rectangle { color: AppTheme.pageBackground }

    header: AppTopBar {
        title: page.title
        leading: AppIconButton {
            objectName: "previewBack"
            iconName: "arrow_back"
            onClicked: if (page.navHandle) page.navHandle.close()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: 16
        spacing: 16

        PreviewPicture {
            Layout.fillWidth: true
            Layout.fillHeight: true
            source: page.imageSource
            glyph: page.glyph
            crop: true
            playable: page.actions !== null && page.actions.canPlay
            onPlayed: page.actions.play()

            Rectangle {
                objectName: "livePhotoBadge"
                anchors.left: parent.left
                anchors.bottom: parent.bottom
                anchors.margins: 16
                implicitWidth: badgeRow.implicitWidth + 20
                implicitHeight: badgeRow.implicitHeight + 10
                radius: height / 2
                color: AppTheme.withAlpha(AppTheme.scrim, 0.62)
                Row {
                    id: badgeRow
                    anchors.centerIn: parent
                    spacing: 6
                    AppIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "motion_photos_on"
                        size: 16
                        color: AppTheme.onStatus
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        // The same in every language.
                        text: "Live Photo"
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: Font.Bold
                        color: AppTheme.onStatus
                    }
                }
            }
        }
        Label {
            objectName: "previewHint"
            Layout.fillWidth: true
            text: page.hint
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
        }
        AppButton {
            objectName: "previewOpenFolder"
            Layout.alignment: Qt.AlignHCenter
            visible: page.actions !== null && page.actions.canOpenFolder
            variant: "outlined"
            iconName: "folder_open"
            text: page.openFolderText
            onClicked: page.actions.openFolder()
        }
    }
}
