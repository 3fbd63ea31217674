import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The folder of a finished transfer, scoped at its base to what the
// transfer delivered: one row per item (one per live photo), gone items
// dimmed, sub-folders stepped into and back. Everything it shows and does
// comes from its FolderPageModel.
Page {
    id: page
    objectName: "folderPage"

    property NavHandle navHandle
    property FolderPageModel model: null
    // What the history tab opens it with (the model holds the same).
    property string folder
    property string sessionId
    property var scopeNames: []
    property var scopeRoots: []
    property var names: []
    property bool receive
    property bool send
    // `title` (the page's own) is set by the opener too.

    background: Rectangle { color: AppTheme.pageBackground }

    header: AppTopBar {
        title: page.title
        leading: AppIconButton {
            objectName: "folderPageBack"
            iconName: "arrow_back"
            onClicked: {
                if (!page.model || page.model.back()) {
                    if (page.navHandle) page.navHandle.close()
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Rectangle {
            objectName: "folderLocationStrip"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            visible: page.model !== null && page.model.showLocation
            implicitHeight: locationText.implicitHeight + 20
            radius: 14
            color: AppTheme.surfaceContainer
            Label {
                id: locationText
                objectName: "folderLocation"
                anchors.fill: parent
                anchors.margins: 10
                anchors.leftMargin: 14
                anchors.rightMargin: 14
                verticalAlignment: Text.AlignVCenter
                text: page.model ? page.model.location : ""
                textFormat: Text.PlainText
                wrapMode: Text.WrapAnywhere
                maximumLineCount: 2
                elide: Text.ElideMiddle
                font.pixelSize: 13
                color: AppTheme.onSurfaceVariant
            }
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                objectName: "folderLoading"
                anchors.centerIn: parent
                width: 24
                height: 24
                padding: 0
                visible: page.model !== null && page.model.status === FolderPageModel.Loading
                running: visible
            }

            Label {
                objectName: "folderMessage"
                anchors.centerIn: parent
                width: Math.min(parent.width - 48, 420)
                visible: page.model !== null && (page.model.status === FolderPageModel.Missing
                                                 || page.model.status === FolderPageModel.Empty)
                text: page.model ? page.model.message : ""
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 14
                color: AppTheme.onSurfaceVariant
            }

            ListView {
                id: list
                objectName: "folderRows"
                anchors.fill: parent
                visible: page.model !== null && page.model.status === FolderPageModel.Rows
                model: page.model ? page.model.rows : null
                spacing: 8
                clip: true
                topMargin: 4
                bottomMargin: 16
                delegate: FolderRow {
                    width: ListView.view.width
                    pageModel: page.model
                }
            }
        }
    }
}
