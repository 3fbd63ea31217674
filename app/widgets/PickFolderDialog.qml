import QtQuick
import QtQuick.Dialogs

// One pick of a folder for the app's file picker (utils/file_picker.h):
// the platform's choose-folder dialog where it has one, else Qt Quick's
// own. `finished` carries the chosen URL, or an empty list when cancelled.
FolderDialog {
    id: dialog
    objectName: "pickFolderDialog"

    signal finished(var urls)

    onAccepted: dialog.finished([dialog.selectedFolder])
    onRejected: dialog.finished([])
}
