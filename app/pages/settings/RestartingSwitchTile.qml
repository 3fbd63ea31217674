import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// A switch row whose change restarts or reconfigures the daemon: while its
// model applies the change, a progress ring replaces the icon, a pill says
// so, the subtitle explains, and the switch cannot be operated.
ListTile {
    id: tile

    required property RestartingSwitchModel model
    // The subtitle while nothing is being applied.
    property string idleSubtitle
    readonly property bool applying: tile.model.applying

    tappable: false
    subtitle: tile.applying
              ? qsTr("The service is restarting in the background. The device list will recover shortly.")
              : tile.idleSubtitle
    leading: tile.applying ? ring : null
    titleTrailing: tile.applying ? pill : null

    Switch {
        objectName: tile.objectName + "Switch"
        checked: tile.model.checked
        enabled: !tile.applying
        onToggled: tile.model.toggle(checked)
    }

    Component {
        id: ring
        BusyIndicator {
            objectName: tile.objectName + "Ring"
            width: 22
            height: 22
            padding: 0
            running: true
            Material.accent: AppTheme.primary
        }
    }

    Component {
        id: pill
        Rectangle {
            objectName: tile.objectName + "ApplyingPill"
            implicitWidth: pillText.implicitWidth + 12
            implicitHeight: pillText.implicitHeight + 4
            radius: height / 2
            color: AppTheme.withAlpha(AppTheme.primary, 0.10)
            Label {
                id: pillText
                anchors.centerIn: parent
                text: qsTr("Applying settings")
                textFormat: Text.PlainText
                font.pixelSize: 11
                font.weight: Font.Bold
                color: AppTheme.primary
            }
        }
    }
}
