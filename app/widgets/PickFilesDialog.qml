import QtQuick
import QtQuick.Dialogs

// One pick of files for the app's file picker (utils/file_picker.h): the
// platform's open-file dialog where it has one, else Qt Quick's own.
// `finished` carries the chosen URLs, or an empty list when cancelled.
FileDialog {
    id: dialog
    objectName: "pickFilesDialog"

    property bool imagesOnly: false
    signal finished(var urls)

    fileMode: FileDialog.OpenFiles
    nameFilters: imagesOnly ? [qsTr("Images") + " (*.jpg *.jpeg *.png *.heic *.heif *.gif *.webp *.bmp)"] : []
    onAccepted: dialog.finished(dialog.selectedFiles)
    onRejected: dialog.finished([])
}
