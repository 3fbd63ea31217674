import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A received text in full (selectable, plain text), with Copy All and,
// when the text holds an http or https link, Open Link. Closes when swiped
// down or tapped outside.
BottomSheet {
    id: sheet
    objectName: "receivedTextSheet"

    property ReceivedTextView model

    ColumnLayout {
        x: 24
        width: parent.width - 48
        spacing: 16

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            Label {
                objectName: "receivedTextTitle"
                text: sheet.model ? sheet.model.title : ""
                textFormat: Text.PlainText
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: AppTheme.onSurface
            }
            Item { Layout.fillWidth: true }
            AppIcon {
                name: "check"
                size: 18
                color: AppTheme.primary
            }
            Label {
                text: sheet.model ? sheet.model.copiedText : ""
                textFormat: Text.PlainText
                font.pixelSize: 13
                color: AppTheme.primary
            }
        }

        ScrollView {
            id: scroller
            objectName: "receivedTextScroll"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(body.implicitHeight, 300)
            clip: true
            contentWidth: availableWidth

            TextEdit {
                id: body
                objectName: "receivedTextBody"
                width: scroller.availableWidth
                readOnly: true
                selectByMouse: true
                persistentSelection: true
                wrapMode: TextEdit.Wrap
                text: sheet.model ? sheet.model.text : ""
                textFormat: TextEdit.PlainText
                font.pixelSize: 15
                color: AppTheme.onSurface
                selectionColor: AppTheme.primary
                selectedTextColor: AppTheme.onPrimary
            }
        }

        AppButton {
            objectName: "receivedTextCopyAll"
            Layout.fillWidth: true
            variant: "filled"
            iconName: "content_copy"
            text: sheet.model ? sheet.model.copyAllText : ""
            onClicked: sheet.model.copyAll()
        }
        AppButton {
            objectName: "receivedTextOpenLink"
            Layout.fillWidth: true
            visible: sheet.model !== null && sheet.model.hasLink
            variant: "outlined"
            iconName: "open_in_new"
            text: sheet.model ? sheet.model.openLinkText : ""
            onClicked: sheet.model.openLink()
        }
    }
}
