import QtQuick
import QtQuick.Controls.Material
import Drovel

// The block a list shows in place of its entries when there is nothing to
// list: a round icon badge, a title, an explanation and, optionally,
// buttons (the children). It plays its entrance once, when it is first
// shown; new texts (a language change) do not replay it.
Item {
    id: block

    property string icon
    property string title
    property string subtitle
    default property alias actions: actionColumn.data

    // 0 -> 1 over the entrance; the badge and the texts have their own curves.
    property real badgeScale: 0
    property real textProgress: 0

    implicitWidth: column.implicitWidth
    implicitHeight: column.implicitHeight + 48

    Column {
        id: column
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 420)
        spacing: 16

        Rectangle {
            id: badge
            objectName: "emptyStateBadge"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 88
            height: 88
            radius: 44
            scale: block.badgeScale
            color: AppTheme.withAlpha(AppTheme.primaryContainer.a > 0 ? AppTheme.primaryContainer : AppTheme.primary, 0.6)
            AppIcon {
                anchors.centerIn: parent
                name: block.icon
                size: 44
                color: AppTheme.primary
            }
        }

        Column {
            id: texts
            width: parent.width
            spacing: 8
            opacity: block.textProgress
            transform: Translate { y: 10 * (1 - block.textProgress) }

            Label {
                objectName: "emptyStateTitle"
                width: parent.width
                text: block.title
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 18
                font.weight: Font.DemiBold
                color: AppTheme.onSurface
            }
            Label {
                objectName: "emptyStateSubtitle"
                width: parent.width
                text: block.subtitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 14
                color: AppTheme.onSurfaceVariant
            }
            Column {
                id: actionColumn
                objectName: "emptyStateActions"
                visible: children.length > 0
                anchors.horizontalCenter: parent.horizontalCenter
                topPadding: 8
                spacing: 4
            }
        }
    }

    ParallelAnimation {
        id: entrance
        NumberAnimation {
            target: block; property: "badgeScale"; from: 0; to: 1
            duration: 600; easing.type: Easing.OutBack
        }
        NumberAnimation {
            target: block; property: "textProgress"; from: 0; to: 1
            duration: 500; easing.type: Easing.OutCubic
        }
    }

    Component.onCompleted: entrance.start()
}
