import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Shown while a send is being started: a ring and two lines. Only the flow
// that opened it closes it (by its handle): no tap outside, drag, back or
// Escape does.
BottomSheet {
    id: sheet
    objectName: "preparingSheet"

    closePolicy: Popup.NoAutoClose
    interactive: false

    RowLayout {
        x: 24
        width: sheet.width - 48
        spacing: 16
        BusyIndicator {
            objectName: "preparingRing"
            Layout.preferredWidth: 32
            Layout.preferredHeight: 32
            Layout.alignment: Qt.AlignTop
            padding: 0
            running: sheet.visible
        }
        ColumnLayout {
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            spacing: 4
            Label {
                objectName: "preparingTitle"
                Layout.fillWidth: true
                text: qsTr("Preparing files")
                textFormat: Text.PlainText
                font.pixelSize: 16
                font.weight: Font.Bold
                color: AppTheme.onSurface
            }
            Label {
                objectName: "preparingLine"
                Layout.fillWidth: true
                text: qsTr("Large files, cloud files, and dynamic photos may take a moment before transfer progress appears.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: AppTheme.onSurfaceVariant
            }
        }
    }
}
