import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// The own device, coloured by the daemon's health: grey unknown, green
// online, amber degraded, red offline (with the disconnected strip).
AppCard {
    id: card
    objectName: "selfCard"

    required property DevicesViewModel vm

    contentItem: RowLayout {
        spacing: 12

        Rectangle {
            objectName: "selfIcon"
            Layout.preferredWidth: 44
            Layout.preferredHeight: 44
            Layout.alignment: Qt.AlignTop
            radius: 12
            color: AppTheme.withAlpha(AppTheme.toneColor(card.vm.healthTone), 0.12)
            AppIcon {
                anchors.centerIn: parent
                name: "smartphone"
                color: AppTheme.toneColor(card.vm.healthTone)
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 4

            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                Rectangle {
                    objectName: "selfDot"
                    Layout.preferredWidth: 8
                    Layout.preferredHeight: 8
                    radius: 4
                    color: AppTheme.toneColor(card.vm.healthTone)
                }
                Label {
                    objectName: "selfName"
                    Layout.fillWidth: implicitWidth > parent.width - 160
                    Layout.maximumWidth: parent.width - 24
                    text: card.vm.selfName
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    font.pixelSize: 16
                    font.weight: Font.DemiBold
                    color: AppTheme.onSurface
                }
                Rectangle {
                    objectName: "networkUpdatedBadge"
                    visible: card.vm.networkChanged
                    implicitWidth: badgeText.implicitWidth + 16
                    implicitHeight: badgeText.implicitHeight + 6
                    radius: height / 2
                    color: AppTheme.withAlpha(AppTheme.statusSuccess, 0.12)
                    Label {
                        id: badgeText
                        anchors.centerIn: parent
                        text: qsTr("Network Updated")
                        textFormat: Text.PlainText
                        font.pixelSize: 11
                        font.weight: Font.DemiBold
                        color: AppTheme.statusSuccess
                    }
                }
                Item { Layout.fillWidth: true }
            }
            Label {
                objectName: "selfAddress"
                Layout.fillWidth: true
                text: card.vm.selfAddress
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 13
                color: AppTheme.onSurfaceVariant
            }
            Label {
                objectName: "selfNetworkChangedLine"
                visible: card.vm.networkChanged
                Layout.fillWidth: true
                text: qsTr("Local address and discovery channel have been refreshed.")
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: AppTheme.statusSuccess
            }
            Label {
                objectName: "selfDegradedLine"
                visible: card.vm.showDegraded
                Layout.fillWidth: true
                text: card.vm.degradedText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: AppTheme.statusWarning
            }
            RowLayout {
                objectName: "disconnectedStrip"
                visible: card.vm.showStrip
                Layout.fillWidth: true
                spacing: 8
                Label {
                    objectName: "stripMessage"
                    Layout.fillWidth: true
                    text: card.vm.stripMessage
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    font.weight: Font.DemiBold
                    color: AppTheme.statusError
                }
                AppButton {
                    objectName: "stripRestartButton"
                    visible: card.vm.stripButtonVisible
                    variant: "text"
                    text: card.vm.stripButtonText
                    enabled: card.vm.stripButtonEnabled
                    onClicked: card.vm.restartNow()
                }
            }
        }
    }
}
