import QtQuick
import QtQuick.Dialogs

// The folder picker of QuickFileDialogs (utils/file_dialogs.h): it tells
// its relay how it ended.
FolderDialog {
    id: dialog
    objectName: "folderPickerDialog"

    property QtObject relay

    onAccepted: dialog.relay.finish(true, dialog.selectedFolder)
    onRejected: dialog.relay.finish(false, "")
}
