import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The settings tab: the own device, transfer, security, appearance and the
// advanced rows. Everything it shows and does goes through its
// SettingsPageModel.
Page {
    id: page
    objectName: "settingsPage"

    required property SettingsPageModel model

    background: Rectangle { color: AppTheme.pageBackground }
    header: AppTopBar { title: qsTr("Settings") }

    Flickable {
        id: flick
        objectName: "settingsList"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 32
        bottomMargin: 100
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            width: flick.width
            spacing: 0

            CardSection {
                Layout.fillWidth: true
                title: qsTr("Device")

                ListTile {
                    objectName: "serviceNotConnectedRow"
                    visible: !page.model.hasSelf
                    iconName: "warning"
                    iconColor: AppTheme.toneColor("warning")
                    title: qsTr("Service Not Connected")
                    subtitle: qsTr("Please start core daemon")
                    tappable: false
                }
                ListTile {
                    objectName: "deviceNameRow"
                    visible: page.model.hasSelf
                    iconName: "badge"
                    title: qsTr("Device Name")
                    subtitle: page.model.deviceName
                    onClicked: page.model.editDeviceName()
                }
                ListTile {
                    objectName: "deviceIdRow"
                    visible: page.model.hasSelf
                    dividerAbove: true
                    iconName: "fingerprint"
                    title: qsTr("Device ID")
                    subtitle: page.model.deviceId
                    tappable: false
                }
                ListTile {
                    objectName: "connectCodeRow"
                    visible: page.model.hasSelf
                    dividerAbove: true
                    iconName: "qr_code"
                    title: qsTr("Connect Code")
                    subtitle: page.model.connectCode
                    onClicked: page.model.copyConnectLink()
                }
            }

            CardSection {
                Layout.fillWidth: true
                title: qsTr("Transfer")

                ListTile {
                    objectName: "downloadDirRow"
                    iconName: "folder"
                    title: qsTr("Download Directory")
                    subtitle: page.model.downloadDir
                    subtitleLines: 3
                    onClicked: page.model.pickDownloadDir()
                }
                ListTile {
                    objectName: "conflictRow"
                    dividerAbove: true
                    iconName: "file_copy"
                    title: qsTr("File Conflict Strategy")
                    subtitle: page.model.conflictLabel
                    onClicked: page.model.chooseConflictStrategy()
                }
                RestartingSwitchTile {
                    objectName: "confirmRow"
                    dividerAbove: true
                    iconName: "notifications_active"
                    title: qsTr("Confirm Before Receiving")
                    idleSubtitle: page.model.confirmSubtitle
                    model: page.model.confirmSwitch
                }
            }

            CardSection {
                Layout.fillWidth: true
                title: qsTr("Security")

                ListTile {
                    objectName: "tlsRow"
                    iconName: "lock"
                    title: qsTr("TLS Encryption")
                    subtitle: qsTr("Enabled (E2E TLS 1.3)")
                    tappable: false
                    Switch {
                        objectName: "tlsSwitch"
                        checked: true
                        enabled: false
                    }
                }
                RestartingSwitchTile {
                    objectName: "integrityRow"
                    dividerAbove: true
                    iconName: "verified_user"
                    title: qsTr("Integrity Check")
                    idleSubtitle: page.model.integritySubtitle
                    subtitleLines: 3
                    model: page.model.integritySwitch
                }
            }

            CardSection {
                Layout.fillWidth: true
                title: qsTr("Appearance")

                ListTile {
                    objectName: "themeRow"
                    iconName: "palette"
                    title: qsTr("Theme")
                    subtitle: page.model.themeLabel
                    onClicked: page.model.chooseTheme()
                }
                ListTile {
                    objectName: "languageRow"
                    dividerAbove: true
                    iconName: "language"
                    title: qsTr("Language")
                    subtitle: page.model.languageLabel
                    onClicked: page.model.chooseLanguage()
                }
            }

            CardSection {
                Layout.fillWidth: true
                title: qsTr("Advanced")

                ListTile {
                    objectName: "diagnosticsRow"
                    iconName: "network_check"
                    iconColor: AppTheme.primary
                    title: qsTr("Network Diagnostics")
                    onClicked: page.model.openDiagnostics()
                }
                ListTile {
                    objectName: "checkUpdateRow"
                    dividerAbove: true
                    iconName: "system_update"
                    iconColor: AppTheme.primary
                    title: qsTr("Check for Updates")
                    titleTrailing: page.model.hasUpdate ? updateDot : null
                    onClicked: page.model.checkForUpdates()
                }
                ListTile {
                    objectName: "inviteRow"
                    dividerAbove: true
                    iconName: "person_add"
                    iconColor: AppTheme.primary
                    title: qsTr("Invite a friend")
                    onClicked: page.model.openInvite()
                }
                ListTile {
                    objectName: "aboutRow"
                    dividerAbove: true
                    iconName: "info_outline"
                    iconColor: AppTheme.primary
                    title: qsTr("About Drovel")
                    onClicked: page.model.openAbout()
                }
            }
        }
    }

    Component {
        id: updateDot
        Rectangle {
            objectName: "updateDot"
            width: 8
            height: 8
            radius: 4
            color: AppTheme.toneColor("error")
        }
    }
}
