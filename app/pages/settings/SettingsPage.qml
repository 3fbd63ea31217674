import QtQuick
import QtQuick.Controls.Material
import Drovel

// The settings tab. A placeholder until its screen is built: the top bar
// and one card.
Page {
    id: page
    objectName: "settingsPage"

    readonly property AppTheme theme: ApplicationWindow.window ? ApplicationWindow.window.theme : null

    background: Rectangle { color: page.theme ? page.theme.pageBackground : "transparent" }
    header: AppTopBar { title: qsTr("Settings") }

    AppCard {
        objectName: "settingsPagePlaceholderCard"
        x: page.theme ? page.theme.cardMarginHorizontal : 16
        y: page.theme ? page.theme.cardMarginVertical : 6
        width: page.width - 2 * x
        height: 160
        AppIcon {
            anchors.centerIn: parent
            name: "settings"
            size: 48
            color: page.theme ? page.theme.primary : "transparent"
        }
    }
}
