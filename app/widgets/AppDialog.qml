import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A modal dialog centred over the window, with a plain-text title. Open it
// through the Navigator, whose handle (navHandle) closes exactly this dialog.
Dialog {
    id: dialog

    property NavHandle navHandle

    modal: true
    // The scrim of both looks: black at 32 %.
    Overlay.modal: Rectangle {
        color: AppTheme.withAlpha(AppTheme.scrim, 0.32)
    }
    anchors.centerIn: parent
    width: Math.min(dialog.parent ? dialog.parent.width - 48 : 400, 560)
    padding: 24
    topPadding: 16

    header: Label {
        visible: dialog.title !== ""
        text: dialog.title
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        padding: 24
        bottomPadding: 0
        font.pixelSize: 22
        color: AppTheme.onSurface
    }

    background: Rectangle {
        radius: 28
        color: AppTheme.surfaceContainerHigh
    }
}
