import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A section heading of the diagnostics page.
Label {
    Layout.fillWidth: true
    Layout.topMargin: 8
    Layout.leftMargin: 4
    textFormat: Text.PlainText
    font.pixelSize: 14
    font.weight: Font.DemiBold
    color: AppTheme.onSurfaceVariant
}
