import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A known device answered with another certificate than the one pinned for
// it: Confirm forgets the old one (the shell closes the dialog once the
// daemon did so), Cancel closes it. A tap outside does not close it.
AppDialog {
    id: dialog
    objectName: "identityChangedDialog"

    property IdentityChangedPrompt model

    closePolicy: Popup.NoAutoClose
    title: model ? model.title : ""

    ColumnLayout {
        anchors.fill: parent
        spacing: 24
        Label {
            objectName: "identityChangedText"
            Layout.fillWidth: true
            text: dialog.model ? dialog.model.text : ""
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: AppTheme.onSurfaceVariant
        }
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            AppButton {
                objectName: "identityChangedCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "tonal"
                text: dialog.model ? dialog.model.cancelText : ""
                onClicked: dialog.model.cancel()
            }
            AppButton {
                objectName: "identityChangedConfirm"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "filled"
                enabled: dialog.model !== null && !dialog.model.busy
                text: dialog.model ? dialog.model.confirmText : ""
                onClicked: dialog.model.confirm()
            }
        }
    }
}
