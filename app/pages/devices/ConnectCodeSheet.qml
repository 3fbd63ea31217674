import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The connect-code sheet: this device's QR code and link, and a field to
// reach another device by its code or link. At most 85 % of the window's
// height (the content scrolls beyond), lifted above an on-screen keyboard;
// a tap outside closes it. Everything it decides is in ConnectCodeSheetViewModel.
BottomSheet {
    id: sheetView
    objectName: "connectCodeSheet"

    property ConnectCodeSheetViewModel sheet
    readonly property real keyboardHeight: Qt.inputMethod.visible ? Qt.inputMethod.keyboardRectangle.height : 0

    bottomPadding: 16 + keyboardHeight
    Behavior on bottomPadding { NumberAnimation { duration: 200; easing.type: Easing.OutCubic } }

    Flickable {
        id: scroller
        width: parent.width
        height: Math.min(content.implicitHeight,
                         (sheetView.parent ? sheetView.parent.height * 0.85 : 600) - 28 - sheetView.bottomPadding)
        contentHeight: content.implicitHeight
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: content
            x: 24
            width: scroller.width - 48
            spacing: 8

            Label {
                objectName: "connectCodeTitle"
                Layout.fillWidth: true
                text: sheetView.sheet ? sheetView.sheet.title : ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 20
                font.weight: Font.DemiBold
                color: AppTheme.onSurface
            }
            Label {
                Layout.fillWidth: true
                text: sheetView.sheet ? sheetView.sheet.subtitle : ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 14
                color: AppTheme.onSurfaceVariant
            }
            Image {
                objectName: "connectCodeQr"
                Layout.alignment: Qt.AlignHCenter
                Layout.topMargin: 8
                Layout.preferredWidth: 160
                Layout.preferredHeight: 160
                sourceSize: Qt.size(160 * Screen.devicePixelRatio, 160 * Screen.devicePixelRatio)
                fillMode: Image.PreserveAspectFit
                smooth: false
                source: sheetView.sheet ? sheetView.sheet.qrSource(AppTheme.onSurface) : ""
            }
            AppButton {
                objectName: "connectCodeCopyLink"
                Layout.alignment: Qt.AlignHCenter
                visible: sheetView.sheet !== null && sheetView.sheet.qrPayload !== ""
                variant: "text"
                iconName: "content_copy"
                text: sheetView.sheet ? sheetView.sheet.copyLinkText : ""
                onClicked: sheetView.sheet.copyLink()
            }

            Rectangle {
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.bottomMargin: 8
                height: 1
                color: AppTheme.outlineVariant
            }

            Label {
                Layout.fillWidth: true
                text: sheetView.sheet ? sheetView.sheet.connectTitle : ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                font.pixelSize: 16
                font.weight: Font.DemiBold
                color: AppTheme.onSurface
            }
            RowLayout {
                Layout.fillWidth: true
                spacing: 8
                AppTextField {
                    id: field
                    objectName: "connectCodeField"
                    Layout.fillWidth: true
                    enabled: sheetView.sheet !== null && !sheetView.sheet.loading
                    horizontalAlignment: TextInput.AlignHCenter
                    font.letterSpacing: 2
                    inputMethodHints: Qt.ImhPreferUppercase | Qt.ImhNoPredictiveText
                    placeholderText: sheetView.sheet ? sheetView.sheet.hint : ""
                    onAccepted: sheetView.sheet.submit(text)
                }
                AppIconButton {
                    objectName: "connectCodeSend"
                    enabled: sheetView.sheet !== null && !sheetView.sheet.loading
                    iconName: "send"
                    iconColor: AppTheme.primary
                    onClicked: sheetView.sheet.submit(field.text)
                }
            }
            Label {
                objectName: "connectCodeError"
                Layout.fillWidth: true
                visible: text !== ""
                text: sheetView.sheet ? sheetView.sheet.error : ""
                textFormat: Text.PlainText
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                font.pixelSize: 13
                color: AppTheme.error
            }
            RowLayout {
                objectName: "connectCodeResolving"
                Layout.alignment: Qt.AlignHCenter
                visible: sheetView.sheet !== null && sheetView.sheet.loading
                spacing: 8
                BusyIndicator {
                    implicitWidth: 18
                    implicitHeight: 18
                    padding: 0
                    running: parent.visible
                }
                Label {
                    text: sheetView.sheet ? sheetView.sheet.resolvingText : ""
                    textFormat: Text.PlainText
                    font.pixelSize: 13
                    color: AppTheme.onSurfaceVariant
                }
            }
        }
    }

    // While a code is looked up the field gives up the keyboard focus.
    Connections {
        target: sheetView.sheet
        function onLoadingChanged() { if (sheetView.sheet.loading) field.focus = false }
    }
}
