import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// Asks whether to accept an incoming transfer that the daemon holds: what
// would arrive, grouped by top-level folder, who sends it, and whether to
// trust the sender from now on. A tap outside does not close it, nor does
// it close itself: the shell answers the daemon and closes it by its
// handle. Names and paths come from the peer and show as plain text.
AppDialog {
    id: dialog
    objectName: "receiveConfirmDialog"

    property ReceiveConfirmPrompt model

    closePolicy: Popup.NoAutoClose
    // 420 of content between the paddings.
    width: Math.min(dialog.parent ? dialog.parent.width - 48 : 468, 468)
    topPadding: 8

    background: Rectangle {
        radius: 20
        color: AppTheme.surfaceContainerHigh
    }

    header: RowLayout {
        spacing: 12
        AppIcon {
            Layout.leftMargin: 24
            Layout.topMargin: 24
            name: "file_download"
            color: AppTheme.seed
        }
        Label {
            objectName: "receiveTitle"
            Layout.fillWidth: true
            Layout.topMargin: 24
            Layout.rightMargin: 24
            text: dialog.model ? dialog.model.title : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 22
            color: AppTheme.onSurface
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 4

        Label {
            objectName: "receiveHeading"
            Layout.fillWidth: true
            text: dialog.model ? dialog.model.heading : ""
            textFormat: Text.PlainText
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: AppTheme.onSurface
        }
        Label {
            objectName: "receiveDeviceName"
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.model ? dialog.model.deviceName : ""
            textFormat: Text.PlainText
            elide: Text.ElideRight
            font.pixelSize: 14
            color: AppTheme.onSurfaceVariant
        }
        Label {
            objectName: "receiveSize"
            Layout.fillWidth: true
            visible: text !== ""
            text: dialog.model ? dialog.model.sizeText : ""
            textFormat: Text.PlainText
            font.pixelSize: 14
            color: AppTheme.onSurfaceVariant
        }

        ListView {
            id: files
            objectName: "receiveFileList"
            Layout.fillWidth: true
            Layout.topMargin: 8
            // As tall as its rows, up to what the window leaves.
            Layout.preferredHeight: Math.min(contentHeight,
                                             Math.max(96, (dialog.parent ? dialog.parent.height : 600) - 360))
            visible: count > 0
            clip: true
            spacing: 2
            boundsBehavior: Flickable.StopAtBounds
            model: dialog.model ? dialog.model.rows : []
            ScrollIndicator.vertical: ScrollIndicator {}

            delegate: Rectangle {
                id: row
                required property var modelData
                required property int index
                property bool expanded: false

                objectName: "receiveRow_" + index
                width: ListView.view.width
                height: line.implicitHeight + 16
                radius: 8
                color: AppTheme.surfaceContainer

                RowLayout {
                    id: line
                    anchors { left: parent.left; right: parent.right; verticalCenter: parent.verticalCenter }
                    anchors.leftMargin: 12
                    anchors.rightMargin: 12
                    spacing: 10

                    AppIcon {
                        Layout.alignment: Qt.AlignTop
                        name: row.modelData.isGroup ? "folder" : "insert_drive_file"
                        size: 18
                        color: AppTheme.outline
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "receiveRowName"
                            Layout.fillWidth: true
                            text: row.modelData.name
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            maximumLineCount: row.expanded ? 3 : 1
                            elide: Text.ElideRight
                            font.pixelSize: 14
                            color: AppTheme.onSurface
                        }
                        Label {
                            objectName: "receiveRowCount"
                            visible: text !== ""
                            text: row.modelData.countText
                            textFormat: Text.PlainText
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                        }
                        Label {
                            objectName: "receiveRowPath"
                            Layout.fillWidth: true
                            visible: row.expanded && text !== ""
                            text: row.modelData.detail
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                        }
                    }
                    Label {
                        Layout.alignment: Qt.AlignTop
                        text: row.modelData.sizeText
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        color: AppTheme.onSurfaceVariant
                    }
                }

                // Only a single file's row opens up; a folder's does not.
                MouseArea {
                    anchors.fill: parent
                    enabled: !row.modelData.isGroup
                    onClicked: row.expanded = !row.expanded
                }
            }
        }

        CheckBox {
            id: trustCheck
            objectName: "receiveTrustCheck"
            Layout.fillWidth: true
            Layout.leftMargin: -8
            visible: dialog.model !== null && dialog.model.showTrust
            checked: dialog.model !== null && dialog.model.trust
            onToggled: dialog.model.trust = checked
            // The style places its box at the start only when it has a text.
            text: dialog.model ? dialog.model.trustText : ""
            contentItem: Label {
                leftPadding: trustCheck.indicator.width + trustCheck.spacing
                text: trustCheck.text
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: AppTheme.onSurface
                verticalAlignment: Text.AlignVCenter
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 12
            spacing: 12
            AppButton {
                objectName: "receiveDecline"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "tonal"
                enabled: dialog.model !== null && !dialog.model.busy
                text: dialog.model ? dialog.model.declineText : ""
                onClicked: dialog.model.decline()
            }
            AppButton {
                objectName: "receiveAccept"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "filled"
                iconName: "check"
                enabled: dialog.model !== null && !dialog.model.busy
                text: dialog.model ? dialog.model.acceptText : ""
                onClicked: dialog.model.accept()
            }
        }
    }
}
