import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The application frame: title, light and dark looks, the main shell, the
// pages, dialogs and sheets of the Navigator, and the notes.
ApplicationWindow {
    id: window
    objectName: "mainWindow"

    required property AppTheme theme
    required property LanguageController language
    required property Navigator navigator
    required property MainShellState shellState
    required property DevicesViewModel devices

    width: 1024
    height: 720
    minimumWidth: 360
    minimumHeight: 480
    visible: true
    title: "Drovel"
    color: theme.pageBackground

    Material.theme: theme.dark ? Material.Dark : Material.Light
    Material.primary: theme.primary
    Material.accent: theme.primary
    Material.background: theme.pageBackground
    Material.foreground: theme.onSurface

    MainShell {
        id: shell
        anchors.fill: parent
        shellState: window.shellState
    }

    NavigatorHost {
        id: navigatorHost
        anchors.fill: parent
        navigator: window.navigator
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
