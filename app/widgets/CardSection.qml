import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A small grey heading (none when empty) above a card holding the rows
// (the children; a ListTile draws its own divider, see dividerAbove).
ColumnLayout {
    id: section

    property string title
    default property alias rows: rowColumn.data

    spacing: 0

    Label {
        Layout.fillWidth: true
        Layout.leftMargin: 32
        Layout.topMargin: 16
        Layout.bottomMargin: 4
        visible: section.title !== ""
        text: section.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 14
        font.weight: Font.Medium
        color: AppTheme.onSurfaceVariant
    }

    AppCard {
        Layout.fillWidth: true
        Layout.leftMargin: AppTheme.cardMarginHorizontal
        Layout.rightMargin: AppTheme.cardMarginHorizontal
        Layout.topMargin: AppTheme.cardMarginVertical
        Layout.bottomMargin: AppTheme.cardMarginVertical
        padding: 0
        topPadding: 4
        bottomPadding: 4
        clip: true

        contentItem: Column {
            id: rowColumn
        }
    }
}
