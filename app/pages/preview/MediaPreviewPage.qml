import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// One image or video file shown large before it is opened elsewhere.
// Drawn from its fields; a video's picture plays and "Open Folder" runs
// the opener's actions.
Page {
    id: page
    objectName: "mediaPreviewPage"

    property NavHandle navHandle
    property string imageSource
    property bool isVideo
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
            playable: page.isVideo && page.actions !== null && page.actions.canPlay
            onPlayed: page.actions.play()
        }
        Label {
            objectName: "previewHint"
            Layout.fillWidth: true
            visible: page.hint !== ""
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
