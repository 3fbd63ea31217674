import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Asks for an archive's password. The field masks what is typed; Enter or
// the extract button answers the field's text (possibly empty), cancel or
// a dismissal answers nothing.
AppDialog {
    id: dialog
    objectName: "archivePasswordDialog"

    property string placeholder
    property string cancelText
    property string extractText

    onOpened: field.forceActiveFocus()

    ColumnLayout {
        anchors.fill: parent
        spacing: 20
        AppTextField {
            id: field
            objectName: "archivePasswordField"
            Layout.fillWidth: true
            focus: true
            echoMode: TextInput.Password
            passwordCharacter: "•"
            placeholderText: dialog.placeholder
            inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
            onAccepted: dialog.navHandle.close(field.text)
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8
            AppButton {
                objectName: "archivePasswordCancel"
                variant: "text"
                text: dialog.cancelText
                onClicked: dialog.navHandle.close()
            }
            AppButton {
                objectName: "archivePasswordExtract"
                variant: "filled"
                text: dialog.extractText
                onClicked: dialog.navHandle.close(field.text)
            }
        }
    }
}
