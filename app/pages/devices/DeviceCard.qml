import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import QtQuick.Controls.Material.impl
import Drovel

// One peer on the devices tab. Everything it shows comes from `card` (the
// row of the devices list: the fields of DeviceCardView); it decides
// nothing and reports its controls through its signals.
AppCard {
    id: root

    required property var card

    signal tapped()
    signal longPressed()
    signal pauseClicked()
    signal resumeClicked()
    signal cancelClicked()
    signal viewDetailsClicked()
    signal retryClicked()
    signal dismissClicked()
    signal trustClicked()
    signal untrustClicked()
    signal selectFilesClicked()
    signal sendTextClicked()

    readonly property color greyText: AppTheme.onSurfaceVariant
    readonly property color errorColor: AppTheme.error

    objectName: "deviceCard_" + card.key
    padding: 16

    // The whole card is one surface: a tap, a long press. The controls
    // above it take their own presses. It is a child of the card itself
    // below the content: a child of the background (z -1) would come after
    // the Pane, which takes every press, so neither a tap nor a long press
    // would ever reach it.
    MouseArea {
        objectName: "cardSurface"
        parent: root
        z: 0
        anchors.fill: parent
        onClicked: if (root.card.tappable) root.tapped()
        onPressAndHold: if (root.card.canLongPress) root.longPressed()
    }

    contentItem: ColumnLayout {
        z: 1
        spacing: 12

        // ---- header
        RowLayout {
            Layout.fillWidth: true
            spacing: 12

            Rectangle {
                objectName: "cardPlatformIcon"
                Layout.preferredWidth: 44
                Layout.preferredHeight: 44
                Layout.alignment: Qt.AlignTop
                radius: 12
                color: AppTheme.withAlpha(AppTheme.statusProgress, 0.10)
                AppIcon {
                    anchors.centerIn: parent
                    name: root.card.platformGlyph
                    size: 24
                    color: AppTheme.statusProgress
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 2

                RowLayout {
                    Layout.fillWidth: true
                    spacing: 8
                    Label {
                        objectName: "cardName"
                        Layout.fillWidth: implicitWidth > parent.width - 16
                        Layout.maximumWidth: parent.width - 16
                        text: root.card.name
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 16
                        font.weight: Font.DemiBold
                        color: AppTheme.onSurface
                    }
                    Rectangle {
                        objectName: "cardStatusDot"
                        Layout.preferredWidth: 8
                        Layout.preferredHeight: 8
                        radius: 4
                        color: AppTheme.toneColor(root.card.dotTone)
                    }
                    Item { Layout.fillWidth: true }
                }

                RowLayout {
                    visible: root.card.showAddress
                    Layout.fillWidth: true
                    spacing: 4
                    AppIcon {
                        objectName: "cardVerifiedMark"
                        visible: root.card.showVerifiedMark
                        name: "verified"
                        size: 15
                        color: AppTheme.toneColor(root.card.verifiedMarkTone)
                    }
                    Label {
                        objectName: "cardAddress"
                        Layout.fillWidth: true
                        text: root.card.address
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        maximumLineCount: 1
                        font.pixelSize: 13
                        color: root.greyText
                    }
                }

                Label {
                    objectName: "cardOfflineText"
                    visible: root.card.showOfflineText
                    Layout.fillWidth: true
                    text: root.card.offlineText
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 11
                    color: AppTheme.outline
                }
            }

            AppIcon {
                objectName: "cardChevron"
                visible: root.card.showChevron
                Layout.alignment: Qt.AlignVCenter
                name: "chevron_right"
                size: 22
                color: root.greyText
            }
        }

        // ---- failure block
        ColumnLayout {
            objectName: "cardFailure"
            visible: root.card.showFailure
            Layout.fillWidth: true
            spacing: 8

            RowLayout {
                spacing: 6
                AppIcon {
                    name: root.card.failureGlyph
                    size: 18
                    color: root.card.connectionLost ? AppTheme.statusCaution : root.errorColor
                }
                Label {
                    objectName: "cardFailureTitle"
                    text: root.card.failureTitle
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: root.card.connectionLost ? AppTheme.statusCautionText : root.errorColor
                }
            }
            Label {
                objectName: "cardFailureMessage"
                visible: root.card.failureMessage !== ""
                Layout.fillWidth: true
                text: root.card.failureMessage
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 2
                elide: Text.ElideRight
                font.pixelSize: 13
                color: root.greyText
            }
            Loader {
                active: root.card.showFailure && root.card.hintText !== ""
                visible: active
                Layout.fillWidth: true
                sourceComponent: hintRow
            }
            SmoothProgressBar {
                objectName: "cardRetryBar"
                visible: root.card.showRetryBar
                Layout.fillWidth: true
                value: root.card.retryRatio
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                AppButton {
                    objectName: "cardRetryButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    variant: "tonal"
                    iconName: "refresh"
                    text: root.card.retryText
                    onClicked: root.retryClicked()
                }
                AppButton {
                    objectName: "cardDismissButton"
                    Layout.fillWidth: true
                    Layout.preferredWidth: 1
                    variant: "outlined"
                    iconName: "close"
                    text: root.card.dismissText
                    onClicked: root.dismissClicked()
                }
            }
        }

        // ---- progress block
        ColumnLayout {
            objectName: "cardProgress"
            visible: root.card.showProgress
            Layout.fillWidth: true
            spacing: 8

            RowLayout {
                Layout.fillWidth: true
                spacing: 0
                // Wraps rather than cuts: on a narrow window the total and
                // the speed go to a second line instead of vanishing.
                Label {
                    objectName: "cardProgressLabel"
                    Layout.fillWidth: true
                    text: root.card.progressLabel
                    textFormat: Text.PlainText
                    wrapMode: Text.Wrap
                    font.pixelSize: 14
                    font.weight: Font.DemiBold
                    color: AppTheme.statusProgress
                }
                AppIconButton {
                    objectName: "cardViewDetailsButton"
                    visible: root.card.showViewDetails
                    iconName: "list"
                    text: root.card.viewDetailsText
                    onClicked: root.viewDetailsClicked()
                }
                Item {
                    objectName: "cardLoadingSpinner"
                    visible: root.card.showSessionControls && root.card.controlLoading
                    implicitWidth: 36
                    implicitHeight: 36
                    ToolTip.text: root.card.loadingTooltip
                    ToolTip.visible: spinnerHover.hovered
                    HoverHandler { id: spinnerHover }
                    BusyIndicator {
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        padding: 0
                        running: parent.visible
                        Material.accent: AppTheme.statusProgress
                    }
                }
                AppIconButton {
                    objectName: root.card.controlResumes ? "cardResumeButton" : "cardPauseButton"
                    visible: root.card.showSessionControls && !root.card.controlLoading
                    iconName: root.card.controlResumes ? "play_arrow" : "pause"
                    text: root.card.controlText
                    onClicked: root.card.controlResumes ? root.resumeClicked() : root.pauseClicked()
                }
                AppIconButton {
                    objectName: "cardCancelButton"
                    visible: root.card.showSessionControls
                    iconName: "close"
                    text: root.card.cancelText
                    onClicked: root.cancelClicked()
                }
            }
            SmoothProgressBar {
                objectName: "cardProgressBar"
                Layout.fillWidth: true
                indeterminate: root.card.indeterminate
                value: root.card.progressValue
            }
            Loader {
                active: root.card.showProgress && root.card.hintText !== ""
                visible: active
                Layout.fillWidth: true
                sourceComponent: hintRow
            }
        }

        // ---- action row
        RowLayout {
            objectName: "cardActions"
            visible: root.card.showActions
            Layout.fillWidth: true
            spacing: 8

            ActionTile {
                objectName: "cardSelectFilesButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                glyph: "attach_file"
                label: root.card.selectFilesText
                onClicked: root.selectFilesClicked()
            }
            ActionTile {
                objectName: "cardSendTextButton"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                glyph: "short_text"
                label: root.card.sendTextText
                emphasised: true
                onClicked: root.sendTextClicked()
            }
            AppIconButton {
                objectName: "cardTrustButton"
                visible: root.card.showTrustToggle
                implicitWidth: 40
                implicitHeight: 40
                iconName: "verified"
                iconSize: 20
                iconColor: AppTheme.toneColor(root.card.trustTone)
                outlinedGlyph: !root.card.trusted
                text: root.card.trustTooltip
                onClicked: root.card.trusted ? root.untrustClicked() : root.trustClicked()
            }
        }
    }

    Component {
        id: hintRow
        RowLayout {
            spacing: 6
            AppIcon {
                Layout.alignment: Qt.AlignTop
                name: "info_outline"
                size: 16
                color: AppTheme.statusCaution
            }
            Label {
                objectName: "cardHint"
                Layout.fillWidth: true
                text: root.card.hintText
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 12
                color: AppTheme.statusCautionText
            }
        }
    }

    // A rounded tile with an icon above a one-line label.
    component ActionTile: AbstractButton {
        id: tile
        property string glyph
        property string label
        property bool emphasised: false
        readonly property color foreground: tile.emphasised ? AppTheme.onPrimary : AppTheme.onSurface
        implicitHeight: 56
        hoverEnabled: true
        contentItem: Column {
            spacing: 4
            topPadding: 8
            AppIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: tile.glyph
                size: 18
                color: tile.foreground
            }
            Label {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: tile.label
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 13
                font.weight: Font.Medium
                color: tile.foreground
            }
        }
        background: Rectangle {
            radius: 12
            color: tile.emphasised ? AppTheme.primary : AppTheme.surfaceContainerHighest
            Ripple {
                clip: true
                clipRadius: parent.radius
                width: parent.width
                height: parent.height
                pressed: tile.pressed
                anchor: tile
                active: tile.enabled && (tile.down || tile.hovered)
                color: AppTheme.withAlpha(tile.foreground, 0.12)
            }
        }
    }
}
