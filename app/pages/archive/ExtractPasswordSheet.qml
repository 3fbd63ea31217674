import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Asks for the password of a whole-archive extraction: the title, an
// optional error line, a masked field (focused at once) and a full-width
// button. Enter or the button answers the field's text; dismissing the
// sheet answers nothing.
BottomSheet {
    id: sheet
    objectName: "extractPasswordSheet"

    property string title
    property string errorText
    property string placeholder
    property string buttonText

    onOpened: field.forceActiveFocus()

    ColumnLayout {
        x: 24
        width: sheet.width - 48
        spacing: 16
        Label {
            objectName: "extractPasswordTitle"
            Layout.fillWidth: true
            text: sheet.title
            textFormat: Text.PlainText
            font.pixelSize: 20
            font.weight: Font.Bold
            color: AppTheme.onSurface
        }
        Label {
            objectName: "extractPasswordError"
            Layout.fillWidth: true
            visible: sheet.errorText !== ""
            text: sheet.errorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 14
            color: AppTheme.statusError
        }
        AppTextField {
            id: field
            objectName: "extractPasswordField"
            Layout.fillWidth: true
            focus: true
            echoMode: TextInput.Password
            passwordCharacter: "•"
            leftPadding: 48
            placeholderText: sheet.placeholder
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            onAccepted: sheet.navHandle.close(field.text)
            AppIcon {
                anchors.left: parent.left
                anchors.leftMargin: 14
                anchors.verticalCenter: parent.verticalCenter
                name: "lock"
                size: 20
                color: AppTheme.onSurfaceVariant
            }
        }
        AppButton {
            objectName: "extractPasswordButton"
            Layout.fillWidth: true
            variant: "filled"
            text: sheet.buttonText
            onClicked: sheet.navHandle.close(field.text)
        }
    }
}
