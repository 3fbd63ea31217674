import QtQuick
import QtQuick.Controls.Material
import Drovel

// Covers the window and shows the pages the Navigator pushes above the main
// shell, with a zoom transition; dialogs and sheets opened by the Navigator
// are parented here so they centre on the window.
Item {
    id: host

    required property Navigator navigator
    readonly property bool hasPages: pageLayer.children.length > 0

    function addPage(item) {
        const frame = frameComponent.createObject(pageLayer, { page: item })
        item.parent = frame
        item.anchors.fill = frame
        enterAnimation.createObject(host, { target: frame }).start()
    }

    function removePage(item) {
        const frame = item.parent
        if (!frame || frame.parent !== pageLayer) {
            host.navigator.pageRemoved(item)
            return
        }
        frame.leaving = true
        exitAnimation.createObject(host, { target: frame }).start()
    }

    Component.onCompleted: navigator.attachHost(host)

    Item {
        id: pageLayer
        anchors.fill: parent
    }

    Component {
        id: frameComponent
        Rectangle {
            id: frame
            property Item page
            property bool leaving: false
            anchors.fill: parent
            color: AppTheme.pageBackground
            // Pages below the top one stay alive but are not drawn.
            visible: leaving || index === pageLayer.children.length - 1
                     || (index === pageLayer.children.length - 2 && pageLayer.children[index + 1].leaving)
            readonly property int index: {
                for (let i = 0; i < pageLayer.children.length; ++i)
                    if (pageLayer.children[i] === frame) return i
                return -1
            }
            // The page blocks pointer input to what lies below it.
            MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true; onWheel: (w) => w.accepted = true }
            function finishLeaving() {
                const p = frame.page
                frame.page = null
                if (p) {
                    p.parent = null
                    host.navigator.pageRemoved(p)
                }
                frame.destroy()
            }
        }
    }

    Component {
        id: enterAnimation
        ParallelAnimation {
            id: anim
            property Item target
            NumberAnimation { target: anim.target; property: "scale"; from: 0.85; to: 1; duration: 300; easing.type: Easing.OutCubic }
            NumberAnimation { target: anim.target; property: "opacity"; from: 0; to: 1; duration: 300; easing.type: Easing.OutCubic }
            onFinished: anim.destroy()
        }
    }

    Component {
        id: exitAnimation
        ParallelAnimation {
            id: anim
            property Item target
            NumberAnimation { target: anim.target; property: "scale"; to: 0.9; duration: 250; easing.type: Easing.InCubic }
            NumberAnimation { target: anim.target; property: "opacity"; to: 0; duration: 250; easing.type: Easing.InCubic }
            onFinished: {
                anim.target.finishLeaving()
                anim.destroy()
            }
        }
    }
}
