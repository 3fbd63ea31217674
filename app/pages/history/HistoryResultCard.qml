import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// One finished transfer: the kind's tile in the state's colour, the
// title, the size and kind, the state, the failure text, the time and the
// "more" button. A tap opens the result; a long press or "more" offers its
// actions. Every text and tone comes from the row (HistoryListModel).
Item {
    id: card
    objectName: "historyCard_" + sessionId

    required property HistoryViewModel vm
    required property string sessionId
    required property string title
    required property string meta
    required property string icon
    required property string tone
    required property string stateIcon
    required property string statusText
    required property bool showFailure
    required property string failureText
    required property string timeText

    readonly property color stateColor: AppTheme.toneColor(card.tone)

    implicitHeight: frame.implicitHeight + 2 * AppTheme.cardMarginVertical

    AppCard {
        id: frame
        x: AppTheme.cardMarginHorizontal
        y: AppTheme.cardMarginVertical
        width: card.width - 2 * x
        padding: 12
        // The pane holds two children (the press area and the row): its
        // height is the row's.
        contentHeight: row.implicitHeight

        MouseArea {
            objectName: "historyCardSurface"
            anchors.fill: parent
            anchors.margins: -frame.padding
            pressAndHoldInterval: 500
            onClicked: card.vm.tap(card.sessionId)
            onPressAndHold: card.vm.showActions(card.sessionId)
        }

        RowLayout {
            id: row
            width: parent.width
            spacing: 12

            Rectangle {
                objectName: "historyCardTile"
                Layout.alignment: Qt.AlignTop
                implicitWidth: 54
                implicitHeight: 54
                radius: 14
                color: AppTheme.withAlpha(card.stateColor, 0.12)
                AppIcon {
                    objectName: "historyCardIcon"
                    anchors.centerIn: parent
                    name: card.icon
                    size: 28
                    color: card.stateColor
                }
            }

            ColumnLayout {
                Layout.fillWidth: true
                spacing: 3
                Label {
                    objectName: "historyCardTitle"
                    Layout.fillWidth: true
                    text: card.title
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 15
                    font.weight: Font.DemiBold
                    color: AppTheme.onSurface
                }
                Label {
                    objectName: "historyCardMeta"
                    Layout.fillWidth: true
                    text: card.meta
                    textFormat: Text.PlainText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                    font.pixelSize: 13
                    color: AppTheme.onSurfaceVariant
                }
                RowLayout {
                    spacing: 4
                    AppIcon {
                        name: card.stateIcon
                        size: 16
                        color: card.stateColor
                    }
                    Label {
                        objectName: "historyCardStatus"
                        text: card.statusText
                        textFormat: Text.PlainText
                        font.pixelSize: 13
                        font.weight: Font.Medium
                        color: card.stateColor
                    }
                }
                Label {
                    objectName: "historyCardFailure"
                    Layout.fillWidth: true
                    visible: card.showFailure
                    text: card.failureText
                    textFormat: Text.PlainText
                    wrapMode: Text.WrapAnywhere
                    maximumLineCount: 2
                    elide: Text.ElideRight
                    font.pixelSize: 12
                    color: AppTheme.onSurfaceVariant
                }
            }

            ColumnLayout {
                Layout.alignment: Qt.AlignTop
                spacing: 4
                Label {
                    objectName: "historyCardTime"
                    Layout.alignment: Qt.AlignRight
                    text: card.timeText
                    textFormat: Text.PlainText
                    horizontalAlignment: Text.AlignRight
                    font.pixelSize: 12
                    color: AppTheme.onSurfaceVariant
                }
                AppIconButton {
                    objectName: "historyCardMore"
                    Layout.alignment: Qt.AlignRight
                    implicitWidth: 36
                    implicitHeight: 36
                    iconName: "more_horiz"
                    iconSize: 20
                    onClicked: card.vm.showActions(card.sessionId)
                }
            }
        }
    }
}
