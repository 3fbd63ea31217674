import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The items of a send before it starts (SendReviewModel): name, size and
// path per row, a remove button each, Add Files, and whatever is dropped
// on the window meanwhile. Send answers true, Cancel or a tap outside
// nothing. Only the rows in view are built.
AppDialog {
    id: dialog
    objectName: "sendReviewDialog"

    required property SendReviewModel review
    readonly property bool hovering: review.drops !== null && review.drops.hovering

    title: qsTr("Review Files Before Sending")
    width: Math.min(dialog.parent ? dialog.parent.width - 48 : 608, 608)

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Label {
            objectName: "reviewTarget"
            Layout.fillWidth: true
            text: dialog.review.targetText
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 15
            color: AppTheme.onSurface
        }
        Label {
            objectName: "reviewSummary"
            Layout.fillWidth: true
            text: dialog.review.summary
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
        }

        Rectangle {
            objectName: "reviewListFrame"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(320, Math.max(72, list.contentHeight + 2 * border.width))
            radius: 12
            color: dialog.hovering ? AppTheme.withAlpha(AppTheme.statusProgress, 0.06) : "transparent"
            border.width: dialog.hovering ? 2 : 1
            border.color: dialog.hovering ? AppTheme.withAlpha(AppTheme.statusProgress, 0.6) : AppTheme.outlineVariant
            Behavior on color { ColorAnimation { duration: AppTheme.animationMs > 0 ? 120 : 0 } }
            Behavior on border.color { ColorAnimation { duration: AppTheme.animationMs > 0 ? 120 : 0 } }

            ListView {
                id: list
                objectName: "reviewList"
                anchors.fill: parent
                anchors.margins: parent.border.width
                clip: true
                model: dialog.review
                boundsBehavior: Flickable.StopAtBounds
                ScrollIndicator.vertical: ScrollIndicator {}

                delegate: Item {
                    id: row
                    required property int index
                    required property string name
                    required property string path
                    required property string detail
                    required property bool isFolder
                    objectName: "reviewRow_" + row.path
                    width: ListView.view.width
                    height: 60

                    Rectangle {
                        visible: row.index > 0
                        anchors { left: parent.left; right: parent.right; top: parent.top }
                        height: 1
                        color: AppTheme.outlineVariant
                    }
                    RowLayout {
                        anchors.fill: parent
                        anchors.leftMargin: 12
                        anchors.rightMargin: 4
                        spacing: 12
                        AppIcon {
                            objectName: "reviewRowGlyph"
                            name: row.isFolder ? "folder" : "insert_drive_file"
                            color: AppTheme.onSurfaceVariant
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 2
                            Label {
                                objectName: "reviewRowName"
                                Layout.fillWidth: true
                                text: row.name
                                textFormat: Text.PlainText
                                elide: Text.ElideRight
                                maximumLineCount: 1
                                font.pixelSize: 14
                                color: AppTheme.onSurface
                            }
                            Label {
                                objectName: "reviewRowDetail"
                                Layout.fillWidth: true
                                text: row.detail
                                textFormat: Text.PlainText
                                elide: Text.ElideMiddle
                                maximumLineCount: 1
                                font.pixelSize: 12
                                color: AppTheme.onSurfaceVariant
                            }
                        }
                        AppIconButton {
                            objectName: "reviewRemove"
                            iconName: "close"
                            iconSize: 20
                            text: qsTr("Remove file")
                            onClicked: dialog.review.remove(row.index)
                        }
                    }
                }
            }

            Label {
                objectName: "reviewEmpty"
                anchors.centerIn: parent
                visible: dialog.review.count === 0
                text: qsTr("No files selected")
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: AppTheme.onSurfaceVariant
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 8
            AppButton {
                objectName: "reviewAddMore"
                variant: "text"
                iconName: "add"
                text: qsTr("Add Files")
                onClicked: dialog.review.addMore()
            }
            Item { Layout.fillWidth: true }
            AppButton {
                objectName: "reviewCancel"
                variant: "text"
                text: qsTr("Cancel")
                onClicked: dialog.navHandle.close()
            }
            AppButton {
                objectName: "reviewSend"
                variant: "filled"
                text: qsTr("Send")
                enabled: dialog.review.count > 0
                onClicked: dialog.navHandle.close(true)
            }
        }
    }
}
