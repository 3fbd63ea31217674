import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The text composer: a title naming the device, a multi-line field and a
// send button across the sheet. Send (or Ctrl+Enter) answers the field's
// text as typed; a swipe down or a tap outside answers nothing. The send
// flow gives the field the keyboard once the sheet has risen (focusField).
BottomSheet {
    id: sheet
    objectName: "textComposerSheet"

    property string title
    property string hint
    property string sendText

    function focusField() { field.forceActiveFocus() }
    function submit() { sheet.navHandle.close(field.text) }

    Label {
        objectName: "composerTitle"
        x: 24
        width: sheet.width - 48
        bottomPadding: 12
        text: sheet.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        font.pixelSize: 18
        font.weight: Font.DemiBold
        color: AppTheme.onSurface
    }

    ScrollView {
        x: 24
        width: sheet.width - 48
        // Three to six lines.
        height: Math.min(Math.max(field.implicitHeight, 3 * 22 + 24), 6 * 22 + 24)
        TextArea {
            id: field
            objectName: "composerField"
            placeholderText: sheet.hint
            textFormat: TextEdit.PlainText
            wrapMode: TextEdit.Wrap
            font.pixelSize: 16
            color: AppTheme.onSurface
            selectByMouse: true
            leftPadding: 14
            rightPadding: 14
            topPadding: 12
            bottomPadding: 12
            Keys.onPressed: (event) => {
                if ((event.key === Qt.Key_Return || event.key === Qt.Key_Enter)
                        && (event.modifiers & Qt.ControlModifier)) {
                    event.accepted = true
                    sheet.submit()
                }
            }
            background: Rectangle {
                radius: AppTheme.textFieldRadius
                color: AppTheme.textFieldFill
                border.width: field.activeFocus ? 2 : 1
                border.color: field.activeFocus ? AppTheme.primary : AppTheme.outline
            }
        }
    }

    Item { width: 1; height: 16 }

    AppButton {
        objectName: "composerSend"
        x: 24
        width: sheet.width - 48
        variant: "filled"
        iconName: "send"
        text: sheet.sendText
        onClicked: sheet.submit()
    }
}
