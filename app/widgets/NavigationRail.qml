import QtQuick
import QtQuick.Controls.Material
import Drovel

// The navigation rail of wide windows: the app's send mark in the primary
// colour at the top, then one destination per entry of `destinations`
// ({key, icon, label}), labels always shown.
Rectangle {
    id: rail

    required property var destinations
    property int currentIndex: 0
    signal selected(int index)

    implicitWidth: AppTheme.navigationRailWidth
    color: AppTheme.surface

    Column {
        anchors.top: parent.top
        anchors.topMargin: 20
        width: parent.width
        spacing: 12

        AppIcon {
            objectName: "railSendMark"
            anchors.horizontalCenter: parent.horizontalCenter
            name: "send"
            size: 32
            color: AppTheme.primary
        }

        Item { width: 1; height: 12 }

        Repeater {
            model: rail.destinations
            delegate: AbstractButton {
                id: destination
                required property var modelData
                required property int index
                readonly property bool selected: destination.index === rail.currentIndex

                objectName: "rail_" + modelData.key
                width: rail.width
                height: 64
                hoverEnabled: true
                onClicked: rail.selected(destination.index)

                contentItem: Item {
                    Rectangle {
                        id: pill
                        anchors.horizontalCenter: parent.horizontalCenter
                        y: 4
                        width: 56
                        height: 32
                        radius: 16
                        color: destination.selected ? AppTheme.secondaryContainer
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
                        anchors.top: pill.bottom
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
