import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// One row of the folder page: the thumbnail (or the kind's glyph), the
// name, the subtitle and the trailing control, drawn from its
// FolderRowView; a gone item at 48 % opacity.
Item {
    id: row
    objectName: "folderRow_" + displayName

    required property int index
    required property string displayName
    required property string subtitle
    required property string thumbnail
    required property string glyph
    required property bool isFolder
    required property bool dimmed
    required property bool tappable
    required property string trailing
    property FolderPageModel pageModel: null

    implicitHeight: frame.implicitHeight
    opacity: row.dimmed ? 0.48 : 1

    AppCard {
        id: frame
        x: 16
        width: row.width - 32
        padding: 12
        contentHeight: content.implicitHeight

        MouseArea {
            objectName: "folderRowSurface"
            anchors.fill: parent
            anchors.margins: -frame.padding
            enabled: row.tappable
            onClicked: if (row.pageModel) row.pageModel.tap(row.index)
        }

        RowLayout {
            id: content
            width: parent.width
            spacing: 12

            Item {
                objectName: "folderRowThumbnail"
                implicitWidth: 42
                implicitHeight: 42
                Rectangle {
                    anchors.fill: parent
                    radius: 12
                    visible: image.status !== Image.Ready
                    color: AppTheme.withAlpha(AppTheme.primary, 0.12)
                    AppIcon {
                        objectName: "folderRowGlyph"
                        anchors.centerIn: parent
                        name: row.glyph
                        size: 22
                        color: AppTheme.primary
                    }
                }
                Image {
                    id: image
                    objectName: "folderRowImage"
                    anchors.fill: parent
                    source: row.thumbnail
                    asynchronous: true
                    fillMode: Image.PreserveAspectCrop
                    sourceSize.width: 84
                    sourceSize.height: 84
                    clip: true
                    visible: status === Image.Ready
                }
                // Rounds the picture's corners: a ring in the card's colour
                // covers what lies outside them.
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: -6
                    radius: 18
                    visible: image.status === Image.Ready
                    color: "transparent"
                    border.width: 6
                    border.color: AppTheme.card
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2
                Label {
                    objectName: "folderRowName"
                    Layout.fillWidth: true
                    text: row.displayName
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 15
                    font.weight: Font.Medium
                    color: AppTheme.onSurface
                }
                Label {
                    objectName: "folderRowSubtitle"
                    Layout.fillWidth: true
                    text: row.subtitle
                    textFormat: Text.PlainText
                    maximumLineCount: 1
                    elide: Text.ElideRight
                    font.pixelSize: 13
                    color: AppTheme.onSurfaceVariant
                }
            }

            AppIconButton {
                objectName: "folderRowReveal"
                visible: row.trailing === "reveal"
                iconName: "folder_open"
                text: row.pageModel ? row.pageModel.openFolderText : ""
                onClicked: if (row.pageModel) row.pageModel.reveal(row.index)
            }
            AppIcon {
                objectName: "folderRowTrailingGlyph"
                visible: row.trailing === "chevron" || row.trailing === "blocked"
                name: row.trailing === "blocked" ? "block" : "chevron_right"
                size: 22
                color: AppTheme.onSurfaceVariant
            }
        }
    }
}
