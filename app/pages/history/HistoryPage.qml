import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The history tab: finished transfers as cards, received or sent, and
// Clear History. Everything it shows and does goes through `vm`, the
// window's HistoryViewModel.
Page {
    id: page
    objectName: "transfersPage"

    required property HistoryViewModel vm

    background: Rectangle { color: AppTheme.pageBackground }

    header: AppTopBar {
        title: qsTr("History")
        AppButton {
            objectName: "clearHistoryButton"
            visible: page.vm && page.vm.hasEntries
            variant: "text"
            text: qsTr("Clear History")
            onClicked: page.vm.clearHistory()
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        // Two segments, exactly one of them chosen: the chosen one is a
        // filled pill inside the outlined one.
        Rectangle {
            id: segments
            objectName: "historyFilter"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 4
            implicitWidth: Math.min(page.width - 32, 360)
            implicitHeight: 44
            radius: height / 2
            color: "transparent"
            border.width: 1
            border.color: AppTheme.outline

            component Segment: AbstractButton {
                id: seg
                property bool chosen
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                Layout.fillHeight: true
                background: Rectangle {
                    radius: height / 2
                    color: seg.chosen ? AppTheme.secondaryContainer
                                      : seg.hovered ? AppTheme.withAlpha(AppTheme.onSurface, 0.06) : "transparent"
                }
                contentItem: RowLayout {
                    spacing: 6
                    Item { Layout.fillWidth: true }
                    AppIcon {
                        visible: seg.chosen
                        name: "check"
                        size: 18
                        color: AppTheme.onSecondaryContainer
                    }
                    Label {
                        text: seg.text
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: seg.chosen ? AppTheme.onSecondaryContainer : AppTheme.onSurface
                    }
                    Item { Layout.fillWidth: true }
                }
            }

            RowLayout {
                anchors.fill: parent
                anchors.margins: 4
                spacing: 4
                Segment {
                    objectName: "segmentReceived"
                    text: qsTr("Received")
                    chosen: page.vm && page.vm.filter === HistoryViewModel.Received
                    onClicked: page.vm.filter = HistoryViewModel.Received
                }
                Segment {
                    objectName: "segmentSent"
                    text: qsTr("Sent")
                    chosen: page.vm && page.vm.filter === HistoryViewModel.Sent
                    onClicked: page.vm.filter = HistoryViewModel.Sent
                }
            }
        }

        // One list per direction, made anew on a switch so it starts at
        // its top.
        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: page.vm && page.vm.filter === HistoryViewModel.Sent ? sentList : receivedList
        }
    }

    Component {
        id: receivedList
        HistoryList { objectName: "content_receive"; vm: page.vm; model: page.vm.received }
    }
    Component {
        id: sentList
        HistoryList { objectName: "content_send"; vm: page.vm; model: page.vm.sent }
    }

    component HistoryList: Item {
        id: listRoot
        required property HistoryViewModel vm
        required property HistoryListModel model

        ListView {
            id: list
            objectName: "historyList"
            anchors.fill: parent
            visible: listRoot.model.count > 0
            model: listRoot.model
            // Cards are built only for the rows on screen.
            cacheBuffer: 0
            bottomMargin: 16
            ScrollIndicator.vertical: ScrollIndicator {}
            delegate: HistoryResultCard {
                width: list.width
                vm: listRoot.vm
            }
        }

        Flickable {
            anchors.fill: parent
            visible: listRoot.model.count === 0
            contentHeight: empty.height
            Loader {
                id: empty
                width: parent.width
                active: listRoot.model.count === 0
                sourceComponent: EmptyState {
                    objectName: "historyEmptyState"
                    icon: "history"
                    title: qsTr("No transfer records")
                    subtitle: qsTr("Completed and failed transfers will appear here.")
                }
            }
        }
    }
}
