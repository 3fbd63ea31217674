import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Material
import Drovel

// Shown in place of the own device while the daemon has not described
// itself: the daemon manager's state and, after an error, a retry.
AppCard {
    id: card
    objectName: "serviceStateCard"

    required property DevicesViewModel vm

    contentItem: RowLayout {
        spacing: 16

        Item {
            Layout.preferredWidth: 24
            Layout.preferredHeight: 24
            BusyIndicator {
                objectName: "serviceSpinner"
                anchors.fill: parent
                padding: 0
                visible: card.vm.serviceSpinner
                running: visible
            }
            AppIcon {
                objectName: "serviceWarning"
                anchors.centerIn: parent
                visible: !card.vm.serviceSpinner
                name: "warning"
                color: AppTheme.statusWarning
            }
        }

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 2
            Label {
                objectName: "serviceTitle"
                Layout.fillWidth: true
                text: card.vm.serviceTitle
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                font.pixelSize: 15
                font.weight: Font.DemiBold
                color: AppTheme.onSurface
            }
            Label {
                objectName: "serviceLine"
                Layout.fillWidth: true
                text: card.vm.serviceLine
                textFormat: Text.PlainText
                wrapMode: Text.Wrap
                maximumLineCount: 3
                elide: Text.ElideRight
                font.pixelSize: 12
                color: AppTheme.onSurfaceVariant
            }
        }

        AppButton {
            objectName: "serviceButton"
            variant: "text"
            text: card.vm.serviceButtonText
            enabled: card.vm.serviceButtonEnabled
            onClicked: card.vm.serviceButton()
        }
    }
}
