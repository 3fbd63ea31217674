import QtQuick
import QtQuick.Controls.Material
import Drovel

// The settings tab. A placeholder until its screen is built: the top bar
// and one card.
Page {
    id: page
    objectName: "settingsPage"


    background: Rectangle { color: AppTheme.pageBackground }
    header: AppTopBar { title: qsTr("Settings") }

    AppCard {
        objectName: "settingsPagePlaceholderCard"
        x: AppTheme.cardMarginHorizontal
        y: AppTheme.cardMarginVertical
        width: page.width - 2 * x
        height: 160
        AppIcon {
            anchors.centerIn: parent
            name: "settings"
            size: 48
            color: AppTheme.primary
        }
    }
}
