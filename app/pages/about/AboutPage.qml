import QtQuick
import QtQuick.Layouts
import QtQuick.Controls
import QtQuick.Controls.Material
import Drovel

// The about page: the fixed header, then what the makers' remote
// configuration publishes (update notice, announcement, sections). Texts
// from the document are plain text.
Page {
    id: page
    objectName: "aboutPage"

    required property AboutModel model
    property NavHandle navHandle

    background: Rectangle { color: AppTheme.pageBackground }

    header: AppTopBar {
        title: qsTr("About Drovel")
        leading: AppIconButton {
            objectName: "aboutBack"
            iconName: "arrow_back"
            text: qsTr("Back")
            onClicked: if (page.navHandle) page.navHandle.close()
        }
    }

    Flickable {
        id: flick
        objectName: "aboutList"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 24 + 48
        boundsBehavior: Flickable.StopAtBounds
        clip: true
        ScrollIndicator.vertical: ScrollIndicator {}

        ColumnLayout {
            id: column
            y: 24
            width: flick.width
            spacing: 0

            Rectangle {
                Layout.alignment: Qt.AlignHCenter
                Layout.preferredWidth: 80
                Layout.preferredHeight: 80
                radius: 20
                color: AppTheme.primaryContainer
                AppIcon {
                    anchors.centerIn: parent
                    name: "send"
                    size: 40
                    color: AppTheme.primary
                }
            }
            Label {
                objectName: "aboutAppName"
                Layout.fillWidth: true
                Layout.topMargin: 16
                horizontalAlignment: Text.AlignHCenter
                text: page.model.appName
                textFormat: Text.PlainText
                elide: Text.ElideRight
                font.pixelSize: 24
                font.weight: Font.Bold
                color: AppTheme.onSurface
            }
            Label {
                objectName: "aboutVersion"
                Layout.fillWidth: true
                Layout.topMargin: 4
                horizontalAlignment: Text.AlignHCenter
                text: page.model.version
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: AppTheme.onSurfaceVariant
            }
            Label {
                objectName: "aboutTagline"
                Layout.fillWidth: true
                Layout.topMargin: 8
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                visible: page.model.tagline !== ""
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                text: page.model.tagline
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: AppTheme.onSurfaceVariant
            }

            ItemDelegate {
                objectName: "aboutUpdateCard"
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                visible: page.model.showUpdate
                padding: 16
                background: Rectangle {
                    radius: AppTheme.cardRadius
                    color: AppTheme.withAlpha(AppTheme.toneColor("ok"), 0.10)
                }
                contentItem: RowLayout {
                    spacing: 12
                    AppIcon { name: "system_update"; size: 22; color: AppTheme.toneColor("ok") }
                    Label {
                        Layout.fillWidth: true
                        text: page.model.updateText
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 15
                        font.weight: Font.Medium
                        color: AppTheme.onSurface
                    }
                    AppIcon { name: "chevron_right"; size: 20; color: AppTheme.onSurfaceVariant }
                }
                onClicked: page.model.tapUpdate()
            }

            Rectangle {
                objectName: "aboutAnnouncement"
                Layout.fillWidth: true
                Layout.topMargin: 16
                Layout.leftMargin: 16
                Layout.rightMargin: 16
                visible: page.model.announcement !== ""
                implicitHeight: announcementRow.implicitHeight + 32
                radius: AppTheme.cardRadius
                color: AppTheme.withAlpha(AppTheme.toneColor("busy"), 0.10)
                RowLayout {
                    id: announcementRow
                    x: 16
                    y: 16
                    width: parent.width - 32
                    spacing: 12
                    AppIcon {
                        Layout.alignment: Qt.AlignTop
                        name: "campaign"
                        size: 22
                        color: AppTheme.toneColor("busy")
                    }
                    Label {
                        Layout.fillWidth: true
                        text: page.model.announcement
                        textFormat: Text.PlainText
                        wrapMode: Text.Wrap
                        font.pixelSize: 14
                        color: AppTheme.onSurface
                    }
                }
            }

            Label {
                objectName: "aboutLoading"
                Layout.fillWidth: true
                Layout.topMargin: 24
                visible: page.model.loading
                horizontalAlignment: Text.AlignHCenter
                text: qsTr("Loading…")
                textFormat: Text.PlainText
                font.pixelSize: 14
                color: AppTheme.onSurfaceVariant
            }

            Repeater {
                model: page.model.sections
                delegate: ColumnLayout {
                    id: section
                    required property var modelData
                    required property int index
                    readonly property int sectionIndex: index
                    objectName: "aboutSection_" + index
                    Layout.fillWidth: true
                    Layout.topMargin: modelData.title !== "" ? 24 : 16
                    spacing: 4

                    Label {
                        Layout.fillWidth: true
                        Layout.leftMargin: 32
                        visible: section.modelData.title !== ""
                        text: section.modelData.title
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                        font.pixelSize: 14
                        font.weight: Font.Medium
                        color: AppTheme.onSurfaceVariant
                    }
                    Label {
                        objectName: "aboutCentredText"
                        Layout.fillWidth: true
                        Layout.leftMargin: 16
                        Layout.rightMargin: 16
                        visible: section.modelData.centred
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: section.modelData.centredText
                        textFormat: Text.PlainText
                        font.pixelSize: 12
                        color: AppTheme.onSurfaceVariant
                    }
                    AppCard {
                        Layout.fillWidth: true
                        Layout.leftMargin: AppTheme.cardMarginHorizontal
                        Layout.rightMargin: AppTheme.cardMarginHorizontal
                        visible: !section.modelData.centred
                        padding: 0
                        topPadding: 4
                        bottomPadding: 4
                        clip: true
                        contentItem: Column {
                            Repeater {
                                model: section.modelData.rows
                                delegate: ListTile {
                                    required property var modelData
                                    required property int index
                                    objectName: "aboutItem_" + section.sectionIndex + "_" + index
                                    dividerAbove: index > 0
                                    iconName: modelData.icon
                                    title: modelData.title
                                    subtitle: modelData.subtitle
                                    tappable: modelData.tappable
                                    chevron: modelData.trailing === "chevron"
                                    onClicked: if (modelData.tappable) page.model.tapItem(section.sectionIndex, index)
                                    AppIcon {
                                        visible: modelData.trailing === "copy"
                                        name: "content_copy"
                                        size: 18
                                        color: AppTheme.onSurfaceVariant
                                    }
                                }
                            }
                        }
                    }
                }
            }
        }
    }
}
