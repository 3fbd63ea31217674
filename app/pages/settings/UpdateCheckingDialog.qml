import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// Shown while an update check runs; it cannot be dismissed, the check
// closes it.
AppDialog {
    id: dialog
    objectName: "updateCheckingDialog"

    closePolicy: Popup.NoAutoClose
    width: Math.min(dialog.parent ? dialog.parent.width - 48 : 320, 320)

    contentItem: RowLayout {
        spacing: 16
        BusyIndicator {
            Layout.preferredWidth: 28
            Layout.preferredHeight: 28
            padding: 0
            running: true
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("Checking…")
            textFormat: Text.PlainText
            font.pixelSize: 15
            color: AppTheme.onSurface
        }
    }
}
