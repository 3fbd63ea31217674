import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Every file of one transfer session with its state and progress, live
// (the rows of `sheet`, a FileProgressSheetViewModel). A completed received
// archive reacts to a tap.
Item {
    id: root

    required property FileProgressSheetViewModel sheet

    implicitWidth: 480
    // The column's own height leaves out its margins.
    implicitHeight: column.implicitHeight + column.anchors.topMargin + column.anchors.bottomMargin

    ColumnLayout {
        id: column
        anchors.fill: parent
        anchors.leftMargin: 20
        anchors.rightMargin: 20
        anchors.topMargin: 16
        anchors.bottomMargin: 24
        spacing: 4

        Label {
            objectName: "fileSheetTitle"
            Layout.fillWidth: true
            text: root.sheet.title
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: AppTheme.onSurface
        }
        Label {
            objectName: "fileSheetCount"
            Layout.fillWidth: true
            Layout.bottomMargin: 8
            text: root.sheet.countText
            textFormat: Text.PlainText
            font.pixelSize: 12
            color: AppTheme.onSurfaceVariant
        }

        ListView {
            id: list
            objectName: "fileSheetList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(contentHeight, 420)
            clip: true
            model: root.sheet.rows
            boundsBehavior: Flickable.StopAtBounds
            ScrollIndicator.vertical: ScrollIndicator {}

            delegate: ItemDelegate {
                id: row
                required property var model
                required property int index
                objectName: "fileRow_" + model.key
                width: ListView.view.width
                enabled: true
                hoverEnabled: row.model.tappable
                padding: 0
                topPadding: 10
                bottomPadding: 10
                onClicked: if (row.model.tappable) root.sheet.tapRow(row.model.key)

                contentItem: RowLayout {
                    spacing: 12
                    AppIcon {
                        name: row.model.statusGlyph
                        size: 22
                        color: AppTheme.toneColor(row.model.statusTone)
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "fileRowName"
                            Layout.fillWidth: true
                            text: row.model.name
                            textFormat: Text.PlainText
                            elide: Text.ElideMiddle
                            maximumLineCount: 1
                            font.pixelSize: 14
                            color: AppTheme.onSurface
                        }
                        Label {
                            objectName: "fileRowSubtitle"
                            Layout.fillWidth: true
                            visible: text !== ""
                            text: row.model.subtitle
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                        }
                    }
                    Label {
                        objectName: "fileRowStatus"
                        text: row.model.statusLabel
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: AppTheme.toneColor(row.model.statusTone)
                    }
                }

                Rectangle {
                    visible: row.index > 0
                    anchors { left: parent.left; right: parent.right; top: parent.top }
                    height: 1
                    color: AppTheme.outlineVariant
                }
            }
        }
    }
}
