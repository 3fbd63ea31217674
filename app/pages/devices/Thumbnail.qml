import QtQuick
import Drovel

// A square picture of an image file, cropped to cover it, decoded off the
// user-interface thread at the size it is shown; a neutral square with a
// broken-image glyph when the file cannot be decoded.
Item {
    id: thumb

    property url source
    property real side: 56

    implicitWidth: side
    implicitHeight: side

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: AppTheme.surfaceContainerHighest
        AppIcon {
            objectName: "thumbnailBroken"
            anchors.centerIn: parent
            visible: image.status === Image.Error
            name: "broken_image"
            size: Math.min(24, thumb.side / 2)
            color: AppTheme.onSurfaceVariant
        }
    }
    Image {
        id: image
        objectName: "thumbnailImage"
        anchors.fill: parent
        source: thumb.source
        asynchronous: true
        fillMode: Image.PreserveAspectCrop
        sourceSize.width: thumb.side * Screen.devicePixelRatio
        sourceSize.height: thumb.side * Screen.devicePixelRatio
        visible: status === Image.Ready
        clip: true
    }
}
