import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// A choice about an archive: the rows it is given (each {id, icon, label}).
// Answers the chosen row's id through its handle; dismissing answers
// nothing.
BottomSheet {
    id: sheet
    objectName: "archiveChoiceSheet"

    property var rows: []

    Repeater {
        model: sheet.rows
        delegate: ItemDelegate {
            id: row
            required property var modelData
            objectName: "archiveChoice_" + modelData.id
            width: sheet.width
            leftPadding: 24
            rightPadding: 24
            onClicked: sheet.navHandle.close(row.modelData.id)
            contentItem: RowLayout {
                spacing: 16
                AppIcon {
                    name: row.modelData.icon
                    color: AppTheme.onSurfaceVariant
                }
                Label {
                    objectName: "archiveChoiceLabel"
                    Layout.fillWidth: true
                    text: row.modelData.label
                    textFormat: Text.PlainText
                    font.pixelSize: 16
                    color: AppTheme.onSurface
                }
            }
        }
    }
}
