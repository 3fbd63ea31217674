import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// Edits the custom device name. OK and the keyboard's done close the sheet
// with the field's text; Cancel and a tap outside close it with nothing.
BottomSheet {
    id: sheet
    objectName: "deviceNameSheet"

    property string initialText
    // The daemon's present name, shown while the field is empty.
    property string hint

    function confirm() { if (sheet.navHandle) sheet.navHandle.close(field.text.trim()) }

    onOpened: field.forceActiveFocus()

    ColumnLayout {
        x: 24
        width: parent.width - 48
        spacing: 12

        Label {
            Layout.fillWidth: true
            text: qsTr("Device Name")
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: Font.DemiBold
            color: AppTheme.onSurface
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("Leave empty to use the system device name.")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
        }
        AppTextField {
            id: field
            objectName: "deviceNameField"
            Layout.fillWidth: true
            text: sheet.initialText
            placeholderText: sheet.hint
            onAccepted: sheet.confirm()
            rightPadding: clearButton.visible ? clearButton.width + 8 : AppTheme.textFieldPaddingHorizontal
            AppIconButton {
                id: clearButton
                objectName: "deviceNameClear"
                visible: field.text.length > 0
                anchors.right: parent.right
                anchors.rightMargin: 4
                anchors.verticalCenter: parent.verticalCenter
                iconName: "close"
                iconSize: 20
                onClicked: field.clear()
            }
        }
        AppButton {
            objectName: "deviceNameOk"
            Layout.fillWidth: true
            text: qsTr("OK")
            onClicked: sheet.confirm()
        }
        AppButton {
            objectName: "deviceNameCancel"
            Layout.fillWidth: true
            variant: "text"
            text: qsTr("Cancel")
            onClicked: if (sheet.navHandle) sheet.navHandle.close()
        }
    }
}
