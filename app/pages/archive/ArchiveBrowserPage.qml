import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The archive browser: one level of the archive's folders and files under
// a title bar with a back arrow and "Extract All"; a progress ring while
// the listing loads, the failure, or "Archive is empty". All decided by
// its ArchiveBrowserModel.
Page {
    id: page
    objectName: "archiveBrowserPage"

    required property ArchiveBrowserModel model
    property NavHandle navHandle

    background: Rectangle { color: AppTheme.pageBackground }
    focus: true
    // The system's back action goes up one level, as the back arrow does.
    Keys.onBackPressed: page.model.back()
    Keys.onEscapePressed: page.model.back()
    Component.onCompleted: page.forceActiveFocus()

    header: AppTopBar {
        title: page.model.title
        leading: AppIconButton {
            objectName: "archiveBrowserBack"
            iconName: "arrow_back"
            text: page.model.backText
            onClicked: page.model.back()
        }
        AppButton {
            objectName: "archiveBrowserExtractAll"
            variant: "text"
            text: page.model.extractAllText
            onClicked: page.model.extractAll()
        }
    }

    BusyIndicator {
        objectName: "archiveBrowserLoading"
        anchors.centerIn: parent
        visible: page.model.loading
        running: visible
    }

    ColumnLayout {
        objectName: "archiveBrowserError"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 480)
        visible: !page.model.loading && page.model.errorText !== ""
        spacing: 12
        AppIcon {
            Layout.alignment: Qt.AlignHCenter
            name: "error"
            size: 40
            color: AppTheme.statusError
        }
        Label {
            objectName: "archiveBrowserErrorText"
            Layout.fillWidth: true
            text: page.model.errorText
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 14
            color: AppTheme.onSurface
        }
    }

    Label {
        objectName: "archiveBrowserEmpty"
        anchors.centerIn: parent
        visible: page.model.empty
        text: page.model.emptyText
        textFormat: Text.PlainText
        font.pixelSize: 14
        color: AppTheme.onSurfaceVariant
    }

    ListView {
        id: list
        objectName: "archiveBrowserList"
        anchors.fill: parent
        visible: !page.model.loading && page.model.errorText === ""
        clip: true
        model: page.model
        ScrollBar.vertical: ScrollBar {}
        delegate: ListTile {
            id: row
            required property int index
            required property var model
            objectName: "archiveRow_" + row.model.name
            width: list.width
            dividerAbove: row.index > 0
            iconName: row.model.isDir ? "folder" : "insert_drive_file"
            iconColor: row.model.isDir ? AppTheme.primary : AppTheme.outline
            chevron: row.model.isDir
            title: row.model.name
            subtitle: row.model.subtitle
            onClicked: page.model.activate(row.index)
        }
    }
}
