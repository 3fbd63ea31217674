import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The result of an update check: its title, the current version and one
// button ("Download" or "Close"); the button closes it with "button".
AppDialog {
    id: dialog
    objectName: "updateResultDialog"

    property string body
    property string buttonText

    contentItem: Label {
        objectName: "updateResultBody"
        text: dialog.body
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 14
        color: AppTheme.onSurfaceVariant
    }

    footer: RowLayout {
        Item { Layout.fillWidth: true }
        AppButton {
            objectName: "updateResultButton"
            Layout.rightMargin: 24
            Layout.bottomMargin: 16
            variant: "text"
            text: dialog.buttonText
            onClicked: if (dialog.navHandle) dialog.navHandle.close("button")
        }
    }
}
