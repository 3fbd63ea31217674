import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// What can be done with a received archive: open it, extract it, or show
// it in its folder. Answers "open", "extract" or "reveal" through its
// handle; dismissing it answers nothing.
BottomSheet {
    id: sheet
    objectName: "archiveActionsSheet"

    property string openText
    property string extractText
    property string revealText

    component ActionRow: ItemDelegate {
        id: row
        property string glyph
        property string answer
        signal chosen(string answer)
        width: parent ? parent.width : 0
        leftPadding: 24
        rightPadding: 24
        onClicked: row.chosen(row.answer)
        contentItem: RowLayout {
            spacing: 16
            AppIcon {
                name: row.glyph
                color: AppTheme.onSurfaceVariant
            }
            Label {
                Layout.fillWidth: true
                text: row.text
                textFormat: Text.PlainText
                font.pixelSize: 16
                color: AppTheme.onSurface
            }
        }
    }

    ActionRow {
        objectName: "archiveOpen"
        glyph: "open_in_new"
        text: sheet.openText
        answer: "open"
        onChosen: (a) => sheet.navHandle.close(a)
    }
    ActionRow {
        objectName: "archiveExtract"
        glyph: "unarchive"
        text: sheet.extractText
        answer: "extract"
        onChosen: (a) => sheet.navHandle.close(a)
    }
    ActionRow {
        objectName: "archiveReveal"
        glyph: "folder"
        text: sheet.revealText
        answer: "reveal"
        onChosen: (a) => sheet.navHandle.close(a)
    }
}
