import QtQuick
import QtQuick.Controls.Material
import Drovel

// The file progress sheet of one session in a dialog: 24 pixels in from
// the window's sides, 32 from its top and bottom, at most 680 x 560; a tap
// outside closes it.
AppDialog {
    id: dialog
    objectName: "fileProgressDialog"

    required property FileProgressSheetViewModel sheet

    closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutside
    width: Math.min(parent ? parent.width - 48 : 680, 680)
    height: Math.min(parent ? parent.height - 64 : 560, 560, implicitHeight)
    padding: 0
    topPadding: 0

    contentItem: Flickable {
        clip: true
        contentHeight: content.implicitHeight
        implicitHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        FileProgressSheet {
            id: content
            width: parent.width
            sheet: dialog.sheet
        }
    }
}
