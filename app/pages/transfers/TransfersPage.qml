import QtQuick
import QtQuick.Controls.Material
import Drovel

// The history tab. A placeholder until its screen is built: the top bar
// and one card.
Page {
    id: page
    objectName: "transfersPage"


    background: Rectangle { color: AppTheme.pageBackground }
    header: AppTopBar { title: qsTr("History") }

    AppCard {
        objectName: "transfersPagePlaceholderCard"
        x: AppTheme.cardMarginHorizontal
        y: AppTheme.cardMarginVertical
        width: page.width - 2 * x
        height: 160
        AppIcon {
            anchors.centerIn: parent
            name: "history"
            size: 48
            color: AppTheme.primary
        }
    }
}
