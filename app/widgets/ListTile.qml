import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A dense row of a card: a leading icon (22), a title and an optional
// subtitle, and whatever the row puts at its end (a chevron by default when
// it can be tapped). All texts are plain text.
ItemDelegate {
    id: tile

    property string iconName
    property color iconColor: AppTheme.onSurfaceVariant
    property string title
    property string subtitle
    property int subtitleLines: 1
    property bool chevron: tile.enabled && tile.tappable
    property bool tappable: true
    // A thin divider above the row, indented 56 logical pixels.
    property bool dividerAbove: false
    // Replaces the leading icon (a progress ring, say).
    property Component leading: null
    // Put after the title (a pill, say).
    property Component titleTrailing: null
    default property alias trailing: trailingRow.data

    Layout.fillWidth: true
    width: parent ? parent.width : implicitWidth
    hoverEnabled: tappable
    focusPolicy: tappable ? Qt.StrongFocus : Qt.NoFocus
    leftPadding: 16
    rightPadding: 12
    topPadding: 10
    bottomPadding: 10
    // A tile that cannot be tapped does not show a press.
    down: tappable && pressed
    background: Rectangle {
        color: tile.tappable && (tile.down || tile.hovered)
               ? AppTheme.withAlpha(AppTheme.onSurface, tile.down ? 0.10 : 0.05) : "transparent"
        Rectangle {
            visible: tile.dividerAbove
            x: 56
            width: parent.width - 56
            height: 1
            color: AppTheme.outlineVariant
        }
    }

    contentItem: RowLayout {
        spacing: 16

        Item {
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            Layout.alignment: Qt.AlignVCenter
            AppIcon {
                anchors.centerIn: parent
                visible: tile.leading === null
                name: tile.iconName
                size: 22
                color: tile.iconColor
            }
            Loader {
                anchors.centerIn: parent
                active: tile.leading !== null
                sourceComponent: tile.leading
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Label {
                    objectName: tile.objectName !== "" ? tile.objectName + "Title" : ""
                    Layout.fillWidth: tile.titleTrailing === null
                    text: tile.title
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 15
                    color: AppTheme.onSurface
                }
                Loader {
                    active: tile.titleTrailing !== null
                    sourceComponent: tile.titleTrailing
                }
                Item { Layout.fillWidth: tile.titleTrailing !== null }
            }
            Label {
                objectName: tile.objectName !== "" ? tile.objectName + "Subtitle" : ""
                Layout.fillWidth: true
                visible: tile.subtitle !== ""
                text: tile.subtitle
                textFormat: Text.PlainText
                wrapMode: tile.subtitleLines > 1 ? Text.Wrap : Text.NoWrap
                maximumLineCount: tile.subtitleLines
                elide: Text.ElideRight
                font.pixelSize: 13
                color: AppTheme.onSurfaceVariant
            }
        }

        RowLayout {
            id: trailingRow
            spacing: 4
            Layout.alignment: Qt.AlignVCenter
        }

        AppIcon {
            visible: tile.chevron
            name: "chevron_right"
            size: 20
            color: AppTheme.onSurfaceVariant
        }
    }
}
