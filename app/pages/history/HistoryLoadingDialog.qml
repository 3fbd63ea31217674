import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// Covers the window while an open or reveal request runs: a small spinner
// and its label. Neither a tap outside nor Escape closes it; its handle
// does.
AppDialog {
    id: dialog
    objectName: "historyLoadingDialog"

    property string label

    closePolicy: Popup.NoAutoClose
    width: Math.min(dialog.parent ? dialog.parent.width - 48 : 320, 320)
    topPadding: 24

    contentItem: RowLayout {
        spacing: 16
        BusyIndicator {
            implicitWidth: 28
            implicitHeight: 28
            padding: 0
            running: dialog.visible
        }
        Label {
            objectName: "historyLoadingLabel"
            Layout.fillWidth: true
            text: dialog.label
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 16
            color: AppTheme.onSurface
        }
    }
}
