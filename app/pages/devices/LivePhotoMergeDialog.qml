import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Which same-name image and video pairs go out as live photos
// (LivePhotoMergeModel). Every pair starts checked; OK answers true (the
// checked pairs are read from the model), Cancel or a tap outside nothing.
AppDialog {
    id: dialog
    objectName: "livePhotoMergeDialog"

    required property LivePhotoMergeModel pairs

    title: qsTr("Same-name photo + video detected")
    width: Math.min(dialog.parent ? dialog.parent.width - 48 : 528, 528)

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Label {
            objectName: "mergeHint"
            Layout.fillWidth: true
            text: qsTr("Checked pairs will be sent as Live Photos; unchecked are sent as separate files")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
        }

        RowLayout {
            visible: dialog.pairs.count >= 2
            spacing: 4
            AppButton {
                objectName: "mergeSelectAll"
                variant: "text"
                text: qsTr("Select all")
                enabled: dialog.pairs.canSelectAll
                onClicked: dialog.pairs.selectAll()
            }
            AppButton {
                objectName: "mergeClearAll"
                variant: "text"
                text: qsTr("Clear all")
                enabled: dialog.pairs.canClearAll
                onClicked: dialog.pairs.clearAll()
            }
        }

        ListView {
            id: list
            objectName: "mergeList"
            Layout.fillWidth: true
            Layout.preferredHeight: Math.min(360, contentHeight)
            clip: true
            spacing: 8
            model: dialog.pairs
            boundsBehavior: Flickable.StopAtBounds
            ScrollIndicator.vertical: ScrollIndicator {}

            delegate: AbstractButton {
                id: row
                required property int index
                required property string stem
                required property url imageUrl
                required property string extensions
                required property bool selected
                objectName: "mergeRow_" + row.stem
                width: ListView.view.width
                padding: 10
                hoverEnabled: true
                onClicked: dialog.pairs.toggle(row.index)

                background: Rectangle {
                    radius: 12
                    color: row.selected ? AppTheme.withAlpha(AppTheme.primary, 0.08) : AppTheme.card
                    border.width: row.selected ? 2 : 1
                    border.color: row.selected ? AppTheme.primary : AppTheme.outlineVariant
                }

                contentItem: RowLayout {
                    spacing: 12
                    Thumbnail {
                        source: row.imageUrl
                        side: 56
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 2
                        Label {
                            objectName: "mergeRowStem"
                            Layout.fillWidth: true
                            text: row.stem
                            textFormat: Text.PlainText
                            wrapMode: Text.WrapAnywhere
                            maximumLineCount: 2
                            elide: Text.ElideRight
                            font.pixelSize: 14
                            font.weight: Font.Bold
                            color: AppTheme.onSurface
                        }
                        Label {
                            objectName: "mergeRowExtensions"
                            Layout.fillWidth: true
                            text: row.extensions
                            textFormat: Text.PlainText
                            elide: Text.ElideRight
                            font.pixelSize: 12
                            color: AppTheme.onSurfaceVariant
                        }
                    }
                    AppIconButton {
                        objectName: "mergeRowDetails"
                        iconName: "info_outline"
                        text: qsTr("Details")
                        onClicked: dialog.pairs.showDetails(row.index)
                    }
                    CheckBox {
                        objectName: "mergeRowCheck"
                        checked: row.selected
                        onToggled: dialog.pairs.toggle(row.index)
                    }
                }
            }
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 8
            spacing: 12
            AppButton {
                objectName: "mergeCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "tonal"
                text: qsTr("Cancel")
                onClicked: dialog.navHandle.close()
            }
            AppButton {
                objectName: "mergeOk"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "filled"
                text: qsTr("OK")
                onClicked: dialog.navHandle.close(true)
            }
        }
    }
}
