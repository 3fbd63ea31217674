import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A simple choice dialog: one radio row per value, the current one
// selected. Choosing a row closes the dialog with its value; dismissing it
// closes it with none.
AppDialog {
    id: dialog
    objectName: "choiceDialog"

    // [{ value, label, selected }]
    property var rows: []

    padding: 0
    topPadding: 8
    bottomPadding: 8

    contentItem: Column {
        Repeater {
            model: dialog.rows
            delegate: RadioDelegate {
                required property var modelData
                required property int index
                objectName: "choiceRow_" + modelData.value
                width: parent ? parent.width : implicitWidth
                checked: modelData.selected
                text: modelData.label
                font.pixelSize: 15
                contentItem: Label {
                    leftPadding: 48
                    text: parent.text
                    textFormat: Text.PlainText
                    font: parent.font
                    color: AppTheme.onSurface
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                }
                indicator.x: 16
                onClicked: if (dialog.navHandle) dialog.navHandle.close(modelData.value)
            }
        }
    }
}
