import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The application frame: title, light and dark looks, the main shell, the
// pages, dialogs and sheets of the Navigator, and the notes.
ApplicationWindow {
    id: window
    objectName: "mainWindow"

    required property LanguageController language
    required property Navigator navigator
    required property MainShellState shellState
    required property DevicesViewModel devices
    required property DropRouter drops

    width: 1024
    height: 720
    minimumWidth: 360
    minimumHeight: 480
    visible: true
    title: "Drovel"
    color: AppTheme.pageBackground

    Material.theme: AppTheme.dark ? Material.Dark : Material.Light
    Material.primary: AppTheme.primary
    Material.accent: AppTheme.primary
    Material.background: AppTheme.pageBackground
    Material.foreground: AppTheme.onSurface

    MainShell {
        id: shell
        anchors.fill: parent
        shellState: window.shellState
        devices: window.devices
        drops: window.drops
    }

    NavigatorHost {
        id: navigatorHost
        anchors.fill: parent
        navigator: window.navigator
    }

    // While a dialog or sheet is open, drops on the window land here (an
    // open review dialog adds them to its list; otherwise they go where a
    // drop on the devices tab goes).
    DropArea {
        objectName: "overlayDropArea"
        parent: Overlay.overlay
        anchors.fill: parent
        z: 999
        enabled: window.navigator.openPopups > 0
        keys: ["text/uri-list"]
        onEntered: (drag) => {
            drag.accept(Qt.CopyAction)
            window.drops.dragEntered()
        }
        onExited: window.drops.dragLeft()
        onDropped: (drop) => {
            window.drops.dropped(drop.urls)
            drop.accept(Qt.CopyAction)
        }
    }

    // In the overlay, above every dialog and sheet: a note that a dialog
    // led to (an extraction's result) is not dimmed by that dialog.
    NoteHost {
        parent: Overlay.overlay
        z: 1000
        notes: window.navigator.notes
        bottomInset: navigatorHost.hasPages ? 0 : shell.bottomBarHeight
    }
}
