import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A whole-archive extraction under way: a progress ring, "Extracting... (n)"
// and Cancel. Neither a tap outside nor Escape closes it: it stays until
// the job has ended, and its flow closes it by its handle.
AppDialog {
    id: dialog
    objectName: "extractProgressDialog"

    required property ExtractProgressModel model

    closePolicy: Popup.NoAutoClose
    width: Math.min(dialog.parent ? dialog.parent.width - 48 : 360, 360)

    ColumnLayout {
        anchors.fill: parent
        spacing: 20
        RowLayout {
            spacing: 16
            BusyIndicator {
                implicitWidth: 32
                implicitHeight: 32
                padding: 0
                running: true
            }
            Label {
                objectName: "extractProgressLabel"
                Layout.fillWidth: true
                text: dialog.model.label
                textFormat: Text.PlainText
                font.pixelSize: 16
                color: AppTheme.onSurface
            }
        }
        AppButton {
            objectName: "extractProgressCancel"
            Layout.alignment: Qt.AlignRight
            variant: "outlined"
            iconName: "close"
            text: dialog.model.cancelText
            onClicked: dialog.model.cancel()
        }
    }
}
