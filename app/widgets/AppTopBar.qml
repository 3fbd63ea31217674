import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The top bar of a page: the page's colour, no elevation or tint, an
// optional leading button (a page's back), the title at the start, optional
// actions at the end (children go there).
ToolBar {
    id: bar

    property string title
    default property alias actions: actionRow.data
    property alias leading: leadingRow.data

    Material.elevation: 0
    implicitHeight: 64
    background: Rectangle { color: AppTheme.pageBackground }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: leadingRow.children.length > 0 ? 4 : 16
        anchors.rightMargin: 8
        spacing: 8
        RowLayout { id: leadingRow; spacing: 0; visible: children.length > 0 }
        Label {
            objectName: "topBarTitle"
            Layout.fillWidth: true
            text: bar.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 22
            color: AppTheme.onSurface
            verticalAlignment: Text.AlignVCenter
        }
        RowLayout { id: actionRow; spacing: 0 }
    }
}
