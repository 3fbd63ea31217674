import QtQuick
import QtQuick.Controls.Material
import Drovel

// The history tab. A placeholder until its screen is built: the top bar
// and one card.
Page {
    id: page
    objectName: "transfersPage"

    readonly property AppTheme theme: ApplicationWindow.window ? ApplicationWindow.window.theme : null

    background: Rectangle { color: page.theme ? page.theme.pageBackground : "transparent" }
    header: AppTopBar { title: qsTr("History") }

    AppCard {
        objectName: "transfersPagePlaceholderCard"
        x: page.theme ? page.theme.cardMarginHorizontal : 16
        y: page.theme ? page.theme.cardMarginVertical : 6
        width: page.width - 2 * x
        height: 160
        AppIcon {
            anchors.centerIn: parent
            name: "history"
            size: 48
            color: page.theme ? page.theme.primary : "transparent"
        }
    }
}
