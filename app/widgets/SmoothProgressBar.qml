import QtQuick
import QtQuick.Controls.Material
import Drovel

// A linear bar 4 high with rounded ends at `value` (held to 0..1), or a
// moving segment while `indeterminate`.
Item {
    id: bar

    property real value: 0
    property bool indeterminate: false
    property color color: AppTheme.statusProgress

    implicitHeight: 4
    clip: true

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: AppTheme.withAlpha(bar.color, 0.15)
    }

    Rectangle {
        objectName: "progressFill"
        visible: !bar.indeterminate
        height: parent.height
        radius: height / 2
        width: parent.width * Math.max(0, Math.min(1, bar.value))
        color: bar.color
        Behavior on width { NumberAnimation { duration: 250; easing.type: Easing.OutCubic } }
    }

    Rectangle {
        id: segment
        visible: bar.indeterminate
        height: parent.height
        radius: height / 2
        width: parent.width * 0.35
        color: bar.color
        NumberAnimation on x {
            running: bar.indeterminate && bar.visible
            loops: Animation.Infinite
            from: -segment.width
            to: bar.width
            duration: 1400
            easing.type: Easing.InOutQuad
        }
    }
}
