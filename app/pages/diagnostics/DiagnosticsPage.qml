import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The network diagnostics page: the headline with the score, the network
// information and checks, the discovery channels, the services and the
// troubleshooting tips, all decided by its DiagnosticsModel.
Page {
    id: page
    objectName: "diagnosticsPage"

    required property DiagnosticsModel model
    property NavHandle navHandle

    background: Rectangle { color: AppTheme.pageBackground }

    header: AppTopBar {
        title: qsTr("Network Status")
        leading: AppIconButton {
            objectName: "diagnosticsBack"
            iconName: "arrow_back"
            text: qsTr("Back")
            onClicked: if (page.navHandle) page.navHandle.close()
        }
        Item {
            implicitWidth: 40
            implicitHeight: 40
            BusyIndicator {
                objectName: "diagnosticsRefreshing"
                anchors.centerIn: parent
                width: 20
                height: 20
                padding: 0
                visible: page.model.refreshing
                running: visible
            }
            AppIconButton {
                objectName: "diagnosticsRefresh"
                anchors.fill: parent
                visible: !page.model.refreshing
                iconName: "refresh"
                text: qsTr("Refresh")
                onClicked: page.model.refresh()
            }
        }
    }

    ProgressBar {
        objectName: "diagnosticsRefreshBar"
        z: 2
        anchors { left: parent.left; right: parent.right; top: parent.top }
        height: 2
        visible: page.model.refreshing && page.model.content === DiagnosticsModel.Report
        indeterminate: true
    }

    BusyIndicator {
        objectName: "diagnosticsSpinner"
        anchors.centerIn: parent
        visible: page.model.content === DiagnosticsModel.Spinner
        running: visible
    }

    ColumnLayout {
        objectName: "diagnosticsError"
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        visible: page.model.content === DiagnosticsModel.Error
        spacing: 12

        AppIcon {
            Layout.alignment: Qt.AlignHCenter
            name: "cloud_off"
            size: 48
            color: AppTheme.error
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("Cannot connect to backend service")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 16
            font.weight: Font.DemiBold
            color: AppTheme.onSurface
        }
        Label {
            Layout.fillWidth: true
            text: qsTr("Please confirm daemon is running")
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            font.pixelSize: 14
            color: AppTheme.onSurfaceVariant
        }
        AppButton {
            objectName: "diagnosticsRetry"
            Layout.alignment: Qt.AlignHCenter
            variant: "tonal"
            iconName: "refresh"
            text: qsTr("Retry")
            onClicked: page.model.refresh()
        }
    }

    Flickable {
        id: flick
        objectName: "diagnosticsReport"
        anchors.fill: parent
        visible: page.model.content === DiagnosticsModel.Report
        contentWidth: width
        contentHeight: report.implicitHeight + 32
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: report
            x: 16
            y: 16
            width: flick.width - 32
            spacing: 12

            // The headline with the score.
            Rectangle {
                objectName: "diagnosticsHeadline"
                readonly property color level: AppTheme.toneColor(page.model.headlineOk ? "ok" : "warning")
                Layout.fillWidth: true
                implicitHeight: headlineColumn.implicitHeight + 32
                radius: AppTheme.cardRadius
                color: AppTheme.withAlpha(level, 0.08)

                ColumnLayout {
                    id: headlineColumn
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 12
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 12
                        AppIcon {
                            name: page.model.headlineOk ? "check_circle" : "warning"
                            size: 40
                            color: parent.parent.parent.level
                        }
                        ColumnLayout {
                            Layout.fillWidth: true
                            spacing: 4
                            Label {
                                objectName: "diagnosticsHeadlineTitle"
                                Layout.fillWidth: true
                                text: page.model.headlineTitle
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 16
                                font.weight: Font.DemiBold
                                color: AppTheme.onSurface
                            }
                            Label {
                                objectName: "diagnosticsHeadlineDetail"
                                Layout.fillWidth: true
                                text: page.model.headlineDetail
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 13
                                color: AppTheme.onSurfaceVariant
                            }
                        }
                        ColumnLayout {
                            spacing: 2
                            Label {
                                Layout.alignment: Qt.AlignRight
                                text: qsTr("Network Score")
                                textFormat: Text.PlainText
                                font.pixelSize: 12
                                color: AppTheme.onSurfaceVariant
                            }
                            Label {
                                objectName: "diagnosticsScore"
                                Layout.alignment: Qt.AlignRight
                                text: page.model.score + " / 100"
                                textFormat: Text.PlainText
                                font.pixelSize: 20
                                font.weight: Font.Bold
                                color: AppTheme.onSurface
                            }
                        }
                    }
                    Flow {
                        Layout.fillWidth: true
                        visible: page.model.deductions.length > 0
                        spacing: 6
                        Repeater {
                            model: page.model.deductions
                            delegate: Rectangle {
                                required property string modelData
                                objectName: "diagnosticsChip"
                                implicitWidth: chipText.implicitWidth + 16
                                implicitHeight: chipText.implicitHeight + 6
                                radius: 8
                                color: AppTheme.withAlpha(AppTheme.toneColor(page.model.headlineOk ? "ok" : "warning"), 0.14)
                                Label {
                                    id: chipText
                                    anchors.centerIn: parent
                                    text: parent.modelData
                                    textFormat: Text.PlainText
                                    font.pixelSize: 12
                                    font.weight: Font.Medium
                                    color: AppTheme.onSurface
                                }
                            }
                        }
                    }
                }
            }

            DiagnosticsHeading { text: qsTr("Network Status") }
            AppCard {
                objectName: "diagnosticsInfoCard"
                Layout.fillWidth: true
                padding: 0
                topPadding: 4
                bottomPadding: 4
                contentItem: Column {
                    Repeater {
                        model: page.model.infoRows
                        delegate: RowLayout {
                            required property var modelData
                            width: parent ? parent.width : 0
                            height: 44
                            spacing: 12
                            AppIcon {
                                Layout.leftMargin: 16
                                name: modelData.icon
                                size: 20
                                color: AppTheme.onSurfaceVariant
                            }
                            Label {
                                text: modelData.label
                                textFormat: Text.PlainText
                                font.pixelSize: 14
                                color: AppTheme.onSurfaceVariant
                            }
                            Label {
                                Layout.fillWidth: true
                                text: modelData.value
                                textFormat: Text.PlainText
                                horizontalAlignment: Text.AlignRight
                                elide: Text.ElideMiddle
                                font.pixelSize: 14
                                color: AppTheme.onSurface
                            }
                            AppButton {
                                Layout.rightMargin: 8
                                visible: modelData.copyable
                                variant: "text"
                                text: qsTr("Copy")
                                onClicked: page.model.copy(modelData.value)
                            }
                            Item { visible: !modelData.copyable; Layout.preferredWidth: 8 }
                        }
                    }
                }
            }
            DiagnosticsChecks { objectName: "diagnosticsNetworkCard"; rows: page.model.networkRows }

            DiagnosticsHeading { text: qsTr("Discovery Channels") }
            DiagnosticsChecks { objectName: "diagnosticsChannelCard"; rows: page.model.channelRows }

            DiagnosticsHeading { text: qsTr("Service Status") }
            DiagnosticsChecks { objectName: "diagnosticsServiceCard"; rows: page.model.serviceRows }

            DiagnosticsHeading {
                visible: page.model.tips.length > 0
                text: qsTr("Troubleshooting Tips")
            }
            Rectangle {
                objectName: "diagnosticsTips"
                Layout.fillWidth: true
                visible: page.model.tips.length > 0
                implicitHeight: tipsColumn.implicitHeight + 32
                radius: AppTheme.cardRadius
                color: AppTheme.withAlpha(AppTheme.toneColor("warning"), 0.08)
                border.width: 1
                border.color: AppTheme.withAlpha(AppTheme.toneColor("warning"), 0.25)
                ColumnLayout {
                    id: tipsColumn
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 16
                    Repeater {
                        model: page.model.tips
                        delegate: RowLayout {
                            required property string modelData
                            required property int index
                            Layout.fillWidth: true
                            spacing: 12
                            Rectangle {
                                Layout.alignment: Qt.AlignTop
                                Layout.preferredWidth: 22
                                Layout.preferredHeight: 22
                                radius: 6
                                color: AppTheme.toneColor("warning")
                                Label {
                                    anchors.centerIn: parent
                                    text: index + 1
                                    textFormat: Text.PlainText
                                    font.pixelSize: 12
                                    font.weight: Font.Bold
                                    color: AppTheme.onStatus
                                }
                            }
                            Label {
                                objectName: "diagnosticsTip"
                                Layout.fillWidth: true
                                text: modelData
                                textFormat: Text.PlainText
                                wrapMode: Text.Wrap
                                font.pixelSize: 14
                                lineHeight: 1.2
                                color: AppTheme.onSurface
                            }
                        }
                    }
                }
            }
        }
    }
}
