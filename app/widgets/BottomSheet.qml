import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A modal sheet that rises from the bottom edge: the theme's sheet colour,
// top corners rounded by 20, a drag handle; it closes when swiped down or
// tapped outside. Content goes into the sheet's column. Open it through the
// Navigator, whose handle (navHandle) closes exactly this sheet.
Drawer {
    id: sheet

    property NavHandle navHandle
    default property alias content: body.data

    edge: Qt.BottomEdge
    modal: true
    // The scrim of both looks: black at 32 %.
    Overlay.modal: Rectangle {
        color: AppTheme.withAlpha(AppTheme.scrim, 0.32)
    }
    // A sheet is opened by the app only, never by a swipe up from the edge.
    dragMargin: 0
    width: sheet.parent ? sheet.parent.width : 0
    height: Math.min(sheet.implicitHeight, sheet.parent ? sheet.parent.height : sheet.implicitHeight)
    topPadding: 0
    bottomPadding: 16
    leftPadding: 0
    rightPadding: 0

    background: Item {
        Rectangle {
            anchors.fill: parent
            radius: AppTheme.sheetRadius
            color: AppTheme.bottomSheet
        }
        // Square bottom corners.
        Rectangle {
            anchors { left: parent.left; right: parent.right; bottom: parent.bottom }
            height: parent.height / 2
            color: AppTheme.bottomSheet
        }
    }

    contentItem: Column {
        Item {
            width: parent.width
            height: 28
            Rectangle {
                objectName: "sheetDragHandle"
                anchors.centerIn: parent
                width: 32
                height: 4
                radius: 2
                color: AppTheme.withAlpha(AppTheme.onSurfaceVariant, 0.4)
            }
        }
        Column {
            id: body
            width: parent.width
        }
    }
}
