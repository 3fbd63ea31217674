import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// What the multi-select Send sends: files, a folder or a text; each row
// answers its name ("files", "folder", "text"), Cancel, a swipe down or a
// tap outside nothing.
BottomSheet {
    id: sheet
    objectName: "sendActionSheet"

    height: Math.min(implicitHeight, sheet.parent ? sheet.parent.height * 0.8 : implicitHeight)

    component Tile: AbstractButton {
        id: tile
        property string iconName
        property string answer
        width: sheet.width
        padding: 12
        leftPadding: 24
        rightPadding: 24
        hoverEnabled: true
        onClicked: sheet.navHandle.close(tile.answer)
        background: Rectangle {
            color: tile.hovered ? AppTheme.withAlpha(AppTheme.onSurface, 0.06) : "transparent"
        }
        contentItem: RowLayout {
            spacing: 16
            Rectangle {
                Layout.preferredWidth: 40
                Layout.preferredHeight: 40
                radius: 10
                color: AppTheme.withAlpha(AppTheme.statusProgress, 0.12)
                AppIcon {
                    anchors.centerIn: parent
                    name: tile.iconName
                    color: AppTheme.statusProgress
                }
            }
            Label {
                Layout.fillWidth: true
                text: tile.text
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: AppTheme.onSurface
            }
            AppIcon {
                name: "chevron_right"
                color: AppTheme.onSurfaceVariant
            }
        }
    }

    Tile { objectName: "sendActionFiles"; iconName: "attach_file"; answer: "files"; text: qsTr("Send Files") }
    Tile { objectName: "sendActionFolder"; iconName: "folder"; answer: "folder"; text: qsTr("Send Folder") }
    Tile { objectName: "sendActionText"; iconName: "short_text"; answer: "text"; text: qsTr("Send Text") }

    Item { width: 1; height: 8 }

    AppButton {
        objectName: "sendActionCancel"
        x: 24
        width: sheet.width - 48
        variant: "outlined"
        text: qsTr("Cancel")
        onClicked: sheet.navHandle.close()
    }
}
