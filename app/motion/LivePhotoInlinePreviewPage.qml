import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// One live photo, full screen: the still image with its "LIVE" badge, and
// the motion video while it plays. LivePhotoPlayerModel decides what shows
// and when the video plays; this page draws it and hands the pointer over.
Page {
    id: page
    objectName: "livePhotoPlayerPage"

    property NavHandle navHandle
    property LivePhotoPlayerModel model

    background: Rectangle { color: AppTheme.mediaBackground }

    header: ToolBar {
        Material.elevation: 0
        implicitHeight: 64
        background: Rectangle { color: AppTheme.mediaBackground }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 4
            anchors.rightMargin: 16
            spacing: 8
            AppIconButton {
                objectName: "livePhotoPlayerBack"
                iconName: "arrow_back"
                iconColor: AppTheme.onMedia
                onClicked: if (page.navHandle) page.navHandle.close()
            }
            Label {
                objectName: "livePhotoPlayerTitle"
                Layout.fillWidth: true
                visible: text !== ""
                text: page.model ? page.model.title : ""
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 22
                color: AppTheme.onMedia
                verticalAlignment: Text.AlignVCenter
            }
        }
    }

    Item {
        id: content
        anchors.fill: parent
        readonly property real aspect: page.model ? page.model.aspectRatio : 1
        readonly property bool wide: height > 0 && width / height > aspect

        Label {
            objectName: "livePhotoLoadFailed"
            anchors.centerIn: parent
            visible: page.model !== null && page.model.failed
            text: qsTr("Load failed")
            textFormat: Text.PlainText
            color: AppTheme.onMedia
            font.pixelSize: 16
        }

        // The video's box: its aspect ratio, as large as the page allows.
        // It is there (under the still image) while the player opens, so
        // the player has somewhere to draw from the start.
        Item {
            id: box
            objectName: "livePhotoBox"
            anchors.centerIn: parent
            visible: page.model !== null && !page.model.failed && page.model.player !== null
            width: content.wide ? height * content.aspect : content.width
            height: content.wide ? content.height : width / content.aspect

            MpvVideoView {
                objectName: "livePhotoVideo"
                anchors.fill: parent
                player: page.model ? page.model.player : null
            }

            Image {
                objectName: "livePhotoStillInBox"
                anchors.fill: parent
                visible: page.model !== null && page.model.ready && !page.model.playing
                source: page.model ? page.model.imageSource : ""
                fillMode: Image.PreserveAspectFit
                asynchronous: true
            }

            Rectangle {
                objectName: "livePhotoBadge"
                x: 12
                y: 12
                visible: page.model !== null && page.model.ready && !page.model.playing
                width: badgeRow.implicitWidth + 12
                height: badgeRow.implicitHeight + 6
                radius: 6
                color: AppTheme.withAlpha(AppTheme.mediaBackground, 0.55)
                Row {
                    id: badgeRow
                    anchors.centerIn: parent
                    spacing: 4
                    AppIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "fiber_manual_record"
                        size: 14
                        color: AppTheme.onMedia
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        // The same in both languages.
                        text: "LIVE"
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        font.weight: Font.DemiBold
                        color: AppTheme.onMedia
                    }
                }
            }

            // Over the whole box, its transparent parts too.
            MouseArea {
                objectName: "livePhotoGestures"
                anchors.fill: parent
                enabled: page.model !== null && page.model.ready
                onPressed: page.model.press()
                onReleased: page.model.release()
                onCanceled: page.model.cancelPress()
            }
        }

        // Still opening, or no video backend: the still image, fitted.
        Image {
            objectName: "livePhotoStill"
            anchors.fill: parent
            visible: page.model !== null && !page.model.failed && !page.model.ready
            source: page.model ? page.model.imageSource : ""
            fillMode: Image.PreserveAspectFit
            asynchronous: true
        }

        BusyIndicator {
            objectName: "livePhotoLoading"
            anchors.horizontalCenter: parent.horizontalCenter
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 60
            width: 20
            height: 20
            padding: 0
            visible: page.model !== null && page.model.loading
            running: visible
            Material.accent: AppTheme.withAlpha(AppTheme.onMedia, 0.7)
        }
    }
}
