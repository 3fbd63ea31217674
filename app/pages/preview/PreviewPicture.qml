import QtQuick
import Drovel

// The picture box of a preview page: the image (fitted or cropped,
// decoded at most 1280 pixels wide), or a large glyph when there is none
// or it cannot be decoded; a play badge when `playable`, and a tap then
// plays.
Item {
    id: box

    property string source
    property string glyph
    property bool crop: false
    property bool playable: false
    signal played()

    Rectangle {
        anchors.fill: parent
        radius: 24
        color: AppTheme.surfaceContainer
    }
    AppIcon {
        objectName: "previewGlyph"
        anchors.centerIn: parent
        visible: image.status !== Image.Ready
        name: box.glyph
        size: 72
        color: AppTheme.onSurfaceVariant
    }
    Image {
        id: image
        objectName: "previewImage"
        anchors.fill: parent
        source: box.source
        asynchronous: true
        fillMode: box.crop ? Image.PreserveAspectCrop : Image.PreserveAspectFit
        sourceSize.width: 1280
        clip: true
        visible: status === Image.Ready
    }
    // The rounded corners: a ring in the page's colour covers what lies
    // outside them; then the thin light border.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -12
        radius: 36
        color: "transparent"
        border.width: 12
        border.color: AppTheme.pageBackground
    }
    Rectangle {
        anchors.fill: parent
        radius: 24
        color: "transparent"
        border.width: 1
        border.color: AppTheme.outlineVariant
    }
    Rectangle {
        objectName: "previewPlayBadge"
        anchors.centerIn: parent
        visible: box.playable
        width: 72
        height: 72
        radius: 36
        color: AppTheme.withAlpha(AppTheme.scrim, 0.48)
        AppIcon {
            anchors.centerIn: parent
            name: "play_arrow"
            size: 42
            color: AppTheme.onStatus
        }
    }
    MouseArea {
        objectName: "previewPicture"
        anchors.fill: parent
        enabled: box.playable
        onClicked: box.played()
    }
}
