import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The devices tab: the own device (or the service state), the nearby
// devices with their live transfers, multi-select, pull to refresh, and
// files dropped anywhere on the page. Everything it shows and does goes
// through the window's DevicesViewModel.
Page {
    id: page
    objectName: "devicesPage"

    required property DevicesViewModel vm
    // Where drops go (the window's router); none: the page takes none.
    property DropRouter drops: null

    background: Rectangle { color: AppTheme.pageBackground }

    header: AppTopBar {
        // The product's name, the same in every language.
        title: "Drovel"

        AppIconButton {
            objectName: "connectCodeButton"
            iconName: "qr_code"
            text: qsTr("Connect Code")
            onClicked: page.vm.showConnectCode()
        }
        AppIconButton {
            objectName: "networkStatusButton"
            iconName: "network_check"
            text: qsTr("Network Status")
            onClicked: page.vm.openDiagnostics()
        }
        Item {
            implicitWidth: 40
            implicitHeight: 40
            BusyIndicator {
                objectName: "refreshingRing"
                anchors.centerIn: parent
                width: 20
                height: 20
                padding: 0
                visible: page.vm && page.vm.refreshing
                running: visible
            }
            AppIconButton {
                objectName: "refreshButton"
                anchors.fill: parent
                visible: page.vm && !page.vm.refreshing
                iconName: "refresh"
                text: qsTr("Refresh")
                onClicked: page.vm.refresh()
            }
        }
    }

    DropArea {
        objectName: "devicesDropArea"
        anchors.fill: parent
        enabled: page.drops !== null
        keys: ["text/uri-list"]
        onEntered: (drag) => {
            drag.accept(Qt.CopyAction)
            page.drops.dragEntered()
        }
        onExited: page.drops.dragLeft()
        onDropped: (drop) => {
            page.drops.dropped(drop.urls)
            drop.accept(Qt.CopyAction)
        }
    }

    BusyIndicator {
        objectName: "pullIndicator"
        z: 2
        anchors.horizontalCenter: parent.horizontalCenter
        y: 8
        width: 32
        height: 32
        padding: 0
        visible: page.vm !== null && page.vm.pullIndicator
        running: visible
    }

    ListView {
        id: list
        objectName: "deviceList"
        anchors.fill: parent
        model: page.vm ? page.vm.devices : null
        boundsBehavior: Flickable.DragAndOvershootBounds
        bottomMargin: 16
        ScrollIndicator.vertical: ScrollIndicator {}

        // How far the list is pulled past its top decides, in the view-model.
        onVerticalOvershootChanged: if (list.dragging && page.vm) page.vm.pullMoved(Math.max(0, -list.verticalOvershoot))
        onDragEnded: if (page.vm) page.vm.pullReleased(Math.max(0, -list.verticalOvershoot))

        header: Column {
            width: list.width
            topPadding: 6

            Loader {
                x: AppTheme.cardMarginHorizontal
                width: parent.width - 2 * x
                active: page.vm !== null
                sourceComponent: page.vm && page.vm.hasSelf ? selfCard : serviceCard
            }

            // The unfinished sends, below the own device.
            Column {
                objectName: "unfinishedSection"
                x: AppTheme.cardMarginHorizontal
                width: parent.width - 2 * x
                visible: page.vm !== null && page.vm.unfinished.count > 0
                spacing: 8
                topPadding: 12

                Label {
                    objectName: "unfinishedHeader"
                    leftPadding: 4
                    text: page.vm ? page.vm.unfinished.header : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: AppTheme.statusError
                }
                Repeater {
                    model: page.vm ? page.vm.unfinished : null
                    delegate: UnfinishedTaskCard {
                        required property var model
                        width: parent ? parent.width : 0
                        task: model
                        onContinueClicked: page.vm.continueTask(task.sessionId)
                        onCancelClicked: page.vm.cancelTask(task.sessionId)
                    }
                }
            }

            RowLayout {
                objectName: "listHeader"
                x: 16
                width: parent.width - 32
                height: 48
                spacing: 4

                Label {
                    objectName: "listHeaderText"
                    Layout.fillWidth: true
                    text: page.vm ? page.vm.headerText : ""
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 14
                    font.weight: page.vm && page.vm.multiSelectMode ? Font.DemiBold : Font.Normal
                    color: page.vm && page.vm.multiSelectMode ? AppTheme.primary : AppTheme.onSurfaceVariant
                }
                AppButton {
                    objectName: "selectButton"
                    visible: page.vm && !page.vm.multiSelectMode && page.vm.deviceCount > 0
                    variant: "text"
                    iconName: "checklist"
                    text: qsTr("Select")
                    onClicked: page.vm.startMultiSelect()
                }
                AppButton {
                    objectName: "multiCancelButton"
                    visible: page.vm && page.vm.multiSelectMode
                    variant: "text"
                    iconName: "close"
                    text: qsTr("Cancel")
                    onClicked: page.vm.exitMultiSelect()
                }
                AppButton {
                    objectName: "multiDeleteButton"
                    visible: page.vm && page.vm.multiSelectMode
                    enabled: page.vm && page.vm.selectedCount > 0
                    variant: "text"
                    iconName: "delete"
                    text: qsTr("Delete")
                    onClicked: page.vm.deleteSelected()
                }
                AppButton {
                    objectName: "multiSendButton"
                    visible: page.vm && page.vm.multiSelectMode
                    enabled: page.vm && page.vm.selectedCount > 0
                    variant: "text"
                    iconName: "send"
                    text: qsTr("Send")
                    onClicked: page.vm.sendToSelected()
                }
            }

            // Made anew each time the list becomes empty, so its entrance
            // plays then and not on a change of its texts.
            Loader {
                width: parent.width
                active: page.vm !== null && page.vm.deviceCount === 0
                visible: active
                sourceComponent: EmptyState {
                    objectName: "devicesEmptyState"
                    icon: "device_hub"
                    title: qsTr("No nearby devices found")
                    subtitle: qsTr("Make sure devices are on the same LAN with Drovel running")

                    AppButton {
                        objectName: "emptyConnectCodeButton"
                        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                        variant: "text"
                        iconName: "qr_code"
                        text: qsTr("Connect by code")
                        onClicked: page.vm.showConnectCode()
                    }
                    AppButton {
                        objectName: "emptyNetworkStatusButton"
                        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                        variant: "text"
                        iconName: "network_check"
                        text: qsTr("Network Status")
                        onClicked: page.vm.openDiagnostics()
                    }
                    AppButton {
                        objectName: "emptyInviteButton"
                        anchors.horizontalCenter: parent ? parent.horizontalCenter : undefined
                        variant: "text"
                        iconName: "share"
                        text: qsTr("Don't have it yet?")
                        onClicked: page.vm.openInvite()
                    }
                }
            }
        }

        delegate: Item {
            id: entry
            required property var model
            required property int index
            width: list.width
            height: loader.height + 12

            Loader {
                id: loader
                x: AppTheme.cardMarginHorizontal
                y: 6
                width: entry.width - 2 * x
                sourceComponent: page.vm && page.vm.multiSelectMode ? selectableComponent : cardComponent
            }

            Component {
                id: cardComponent
                DeviceCard {
                    card: entry.model
                    onTapped: page.vm.tapCard(card.key)
                    onLongPressed: page.vm.longPressCard(card.key)
                    onPauseClicked: page.vm.pause(card.key)
                    onResumeClicked: page.vm.resume(card.key)
                    onCancelClicked: page.vm.cancel(card.key)
                    onViewDetailsClicked: page.vm.showFileDetails(card.key)
                    onRetryClicked: page.vm.retry(card.key)
                    onDismissClicked: page.vm.dismiss(card.key)
                    onTrustClicked: page.vm.trust(card.key)
                    onUntrustClicked: page.vm.untrust(card.key)
                    onSelectFilesClicked: page.vm.sendFiles(card.key)
                    onSendTextClicked: page.vm.sendText(card.key)
                }
            }
            Component {
                id: selectableComponent
                SelectableDeviceCard {
                    card: entry.model
                    selected: entry.model.selected
                    onClicked: page.vm.toggleMultiSelect(card.key)
                }
            }
        }
    }

    // While files are dragged over the window and no dialog takes them.
    Rectangle {
        objectName: "dropHint"
        anchors.fill: parent
        z: 3
        visible: page.drops !== null && page.drops.hintShown
        color: AppTheme.withAlpha(AppTheme.statusProgress, 0.08)

        Rectangle {
            anchors.centerIn: parent
            width: Math.min(parent.width - 48, hintColumn.implicitWidth + 64)
            height: hintColumn.implicitHeight + 48
            radius: 20
            color: AppTheme.surface
            border.width: 2
            border.color: AppTheme.withAlpha(AppTheme.statusProgress, 0.4)
            Column {
                id: hintColumn
                anchors.centerIn: parent
                spacing: 12
                AppIcon {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "download"
                    size: 56
                    color: AppTheme.statusProgress
                }
                Label {
                    objectName: "dropHintText"
                    text: qsTr("Drop files here to send")
                    textFormat: Text.PlainText
                    font.pixelSize: 18
                    font.weight: Font.DemiBold
                    color: AppTheme.statusProgress
                }
            }
        }
    }

    Component {
        id: selfCard
        SelfCard { vm: page.vm }
    }
    Component {
        id: serviceCard
        ServiceStateCard { vm: page.vm }
    }
}
