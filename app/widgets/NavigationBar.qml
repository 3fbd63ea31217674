import QtQuick
import QtQuick.Controls.Material
import Drovel

// The bottom navigation bar of narrow windows: height 64, the bar colour of
// the theme with a slight elevation, the selection shown by a translucent
// seed-coloured indicator, labels always shown.
Rectangle {
    id: bar

    required property var destinations
    property int currentIndex: 0
    signal selected(int index)

    implicitHeight: AppTheme.navigationBarHeight
    color: AppTheme.navigationBar

    // Elevation 1: a soft shadow along the top edge.
    Rectangle {
        anchors.bottom: parent.top
        width: parent.width
        height: 3
        gradient: Gradient {
            GradientStop { position: 0; color: "transparent" }
            GradientStop { position: 1; color: AppTheme.withAlpha(AppTheme.shadow, AppTheme.dark ? 0.3 : 0.08) }
        }
    }

    Row {
        anchors.fill: parent
        Repeater {
            model: bar.destinations
            delegate: AbstractButton {
                id: destination
                required property var modelData
                required property int index
                readonly property bool selected: destination.index === bar.currentIndex

                objectName: "bar_" + modelData.key
                width: bar.width / Math.max(1, bar.destinations.length)
                height: bar.height
                hoverEnabled: true
                onClicked: bar.selected(destination.index)

                contentItem: Item {
                    Rectangle {
                        id: indicator
                        objectName: destination.selected ? "barIndicator" : ""
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 6
                        width: 64
                        height: 32
                        radius: 16
                        color: destination.selected ? AppTheme.navigationIndicator
                               : destination.hovered ? AppTheme.withAlpha(AppTheme.onSurface, 0.08)
                               : "transparent"
                        AppIcon {
                            anchors.centerIn: parent
                            name: destination.modelData.icon
                            color: destination.selected ? AppTheme.onSecondaryContainer
                                   : AppTheme.onSurfaceVariant
                        }
                    }
                    Label {
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.top: indicator.bottom
                        anchors.topMargin: 4
                        width: parent.width - 4
                        horizontalAlignment: Text.AlignHCenter
                        text: destination.modelData.label
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 12
                        font.weight: destination.selected ? Font.DemiBold : Font.Medium
                        color: destination.selected ? AppTheme.onSurface : AppTheme.onSurfaceVariant
                    }
                }
            }
        }
    }
}
