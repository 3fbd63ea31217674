import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The main shell: the three tabs (devices, history, settings) with a
// navigation rail on the left from 600 logical pixels of width and a bottom
// navigation bar below that. All three pages stay alive; only the selected
// one shows. The selected tab lives in `shellState`, shared by both layouts.
Item {
    id: shell
    objectName: "mainShell"

    required property MainShellState shellState
    required property DevicesViewModel devices
    property DropRouter drops: null
    readonly property bool wide: width >= AppTheme.railMinWindowWidth
    readonly property real bottomBarHeight: bar.visible ? bar.height : 0

    readonly property var destinations: [
        { key: "devices", icon: "devices", label: qsTr("Devices") },
        { key: "transfers", icon: "history", label: qsTr("History") },
        { key: "settings", icon: "settings", label: qsTr("Settings") }
    ]

    NavigationRail {
        id: rail
        objectName: "navigationRail"
        visible: shell.wide
        anchors { left: parent.left; top: parent.top; bottom: parent.bottom }
        destinations: shell.destinations
        currentIndex: shell.shellState.tabIndex
        onSelected: (index) => shell.shellState.tabIndex = index
    }

    Rectangle {
        id: divider
        objectName: "railDivider"
        visible: shell.wide
        anchors { left: rail.right; top: parent.top; bottom: parent.bottom }
        width: 1
        color: AppTheme.outlineVariant
    }

    StackLayout {
        id: tabs
        objectName: "tabPages"
        anchors {
            left: shell.wide ? divider.right : parent.left
            right: parent.right
            top: parent.top
            bottom: shell.wide ? parent.bottom : bar.top
        }
        currentIndex: shell.shellState.tabIndex

        DevicesPage { vm: shell.devices; drops: shell.drops }
        TransfersPage {}
        SettingsPage {}
    }

    NavigationBar {
        id: bar
        objectName: "navigationBar"
        visible: !shell.wide
        anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
        height: visible ? implicitHeight : 0
        destinations: shell.destinations
        currentIndex: shell.shellState.tabIndex
        onSelected: (index) => shell.shellState.tabIndex = index
    }
}
