import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Shows the NoteQueue's current note as a snack bar at the bottom of the
// window, above the bottom navigation bar when there is one.
Item {
    id: host

    required property NoteQueue notes
    property real bottomInset: 0

    anchors.fill: parent

    Rectangle {
        id: bar
        objectName: "noteBar"
        readonly property bool shown: host.notes.showing

        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(host.width - 24, 640)
        height: Math.max(48, row.implicitHeight + 16)
        y: shown ? host.height - host.bottomInset - height - 12 : host.height
        opacity: shown ? 1 : 0
        visible: opacity > 0
        radius: 4
        color: AppTheme.inverseSurface

        Behavior on y { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }
        Behavior on opacity { NumberAnimation { duration: 200 } }

        // A swipe down or sideways dismisses the note; taps reach the action.
        DragHandler {
            target: null
            onActiveChanged: if (!active && (Math.abs(translation.x) > 48 || translation.y > 24))
                                 host.notes.dismiss()
        }

        RowLayout {
            id: row
            anchors.fill: parent
            anchors.leftMargin: 16
            anchors.rightMargin: 8
            spacing: 12
            BusyIndicator {
                objectName: "noteBusy"
                visible: host.notes.busy
                running: visible
                implicitWidth: 20
                implicitHeight: 20
                padding: 0
                Material.accent: AppTheme.inversePrimary
            }
            AppIcon {
                visible: host.notes.icon !== ""
                name: host.notes.icon
                color: AppTheme.toneColor(host.notes.iconTone)
            }
            Label {
                objectName: "noteText"
                Layout.fillWidth: true
                text: host.notes.text
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                font.pixelSize: 14
                color: AppTheme.inverseOnSurface
            }
            AppButton {
                objectName: "noteAction"
                visible: host.notes.actionText !== ""
                variant: "text"
                text: host.notes.actionText
                // Text buttons draw in the primary colour; on the inverse
                // surface of a note the inverse primary reads better.
                contentItem: Label {
                    text: host.notes.actionText
                    textFormat: Text.PlainText
                    font.pixelSize: 14
                    font.weight: Font.Medium
                    color: AppTheme.inversePrimary
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                onClicked: host.notes.triggerAction()
            }
        }
    }
}
