import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The folder of a finished transfer, scoped to what it delivered. For now
// the page names the folder and the items it is scoped to; the file
// listing comes with the folder screen.
Page {
    id: page
    objectName: "folderPage"

    property NavHandle navHandle
    // What the history tab opens it with.
    property string folder
    property string sessionId
    property var scopeNames: []
    property var scopeRoots: []
    property var names: []
    property bool receive
    property bool send
    // `title` (the page's own) is set by the opener too.

    background: Rectangle { color: AppTheme.pageBackground }

    header: ToolBar {
        Material.elevation: 0
        implicitHeight: 64
        background: Rectangle { color: AppTheme.pageBackground }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 8
            anchors.rightMargin: 16
            spacing: 8
            AppIconButton {
                objectName: "folderPageBack"
                iconName: "arrow_back"
                onClicked: if (page.navHandle) page.navHandle.close()
            }
            Label {
                objectName: "folderPageTitle"
                Layout.fillWidth: true
                text: page.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 22
                color: AppTheme.onSurface
            }
        }
    }

    ListView {
        anchors.fill: parent
        model: page.scopeNames
        header: Label {
            objectName: "folderPagePath"
            width: ListView.view.width
            padding: 16
            text: page.folder
            textFormat: Text.PlainText
            wrapMode: Text.WrapAnywhere
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
        }
        delegate: ItemDelegate {
            required property string modelData
            width: ListView.view.width
            leftPadding: 16
            contentItem: Label {
                text: modelData
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
                font.pixelSize: 15
                color: AppTheme.onSurface
            }
        }
    }
}
