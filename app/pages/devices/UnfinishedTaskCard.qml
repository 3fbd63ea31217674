import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// One unfinished send (UnfinishedTaskView): its device, what it held, why
// it failed, Continue (while its device is listed) and Cancel.
AppCard {
    id: card

    required property var task
    signal continueClicked()
    signal cancelClicked()

    objectName: "unfinishedCard_" + task.sessionId

    background: Rectangle {
        color: AppTheme.card
        border.width: 1
        border.color: AppTheme.withAlpha(AppTheme.statusError, 0.6)
        radius: AppTheme.cardRadius
    }

    contentItem: ColumnLayout {
        spacing: 6

        RowLayout {
            Layout.fillWidth: true
            spacing: 8
            AppIcon {
                name: "upload"
                size: 20
                color: AppTheme.onSurfaceVariant
            }
            Label {
                objectName: "unfinishedTitle"
                Layout.fillWidth: true
                text: card.task.title
                textFormat: Text.PlainText
                elide: Text.ElideRight
                maximumLineCount: 1
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: AppTheme.onSurface
            }
            Rectangle {
                visible: !card.task.reachable
                width: 6
                height: 6
                radius: 3
                color: AppTheme.outline
            }
            Label {
                objectName: "unfinishedBadge"
                text: card.task.badgeText
                textFormat: Text.PlainText
                font.pixelSize: 12
                font.weight: Font.Medium
                color: card.task.reachable ? AppTheme.statusError : AppTheme.outline
            }
        }
        Label {
            objectName: "unfinishedSummary"
            visible: card.task.summary !== ""
            Layout.fillWidth: true
            text: card.task.summary
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
        }
        Label {
            objectName: "unfinishedFailure"
            Layout.fillWidth: true
            text: card.task.failure
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            elide: Text.ElideRight
            maximumLineCount: 2
            font.pixelSize: 13
            color: AppTheme.onSurfaceVariant
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 4
            spacing: 12
            AppButton {
                objectName: "unfinishedContinue"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "filled"
                iconName: "play_arrow"
                text: card.task.continueText
                enabled: card.task.reachable
                onClicked: card.continueClicked()
            }
            AppButton {
                objectName: "unfinishedCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                variant: "tonal"
                iconName: "close"
                text: card.task.cancelText
                onClicked: card.cancelClicked()
            }
        }
    }
}
