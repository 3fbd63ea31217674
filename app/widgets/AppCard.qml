import QtQuick
import QtQuick.Controls.Material
import Drovel

// A card: the theme's card colour, a 1-pixel border, corner radius 16, no
// elevation. Place it with the theme's card margins (16 across, 6 down).
Pane {
    id: card


    padding: 16
    Material.elevation: 0
    background: Rectangle {
        objectName: "cardBackground"
        color: AppTheme.card
        border.width: 1
        border.color: AppTheme.cardBorder
        radius: AppTheme.cardRadius
    }
}
