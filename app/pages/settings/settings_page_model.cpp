/*
 * Serves the settings rows in both directions: getters build their texts from the stored settings,
 * the live state and the update checker, and the flows turn a user's choice into a stored setting
 * and, for some rows, a daemon call. The stored settings are the one source of truth: flows write
 * to them, their change signal feeds the two switches, and the model's own signal then makes QML
 * read the getters again. Flows are coroutines that wait on dialogs or on the daemon, and those
 * that write after a dialog first check through a QPointer that the model still exists. An invalid
 * or null dialog answer means "leave things as they are".
 */
#include "pages/settings/settings_page_model.h"

#include <QCoreApplication>

#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "pages/settings/settings_texts.h"
#include "utils/external_links.h"
#include "utils/failures.h"
#include "utils/variant_maps.h"

namespace drovel::app {

// The initializers of both switches read m_deps, so it must stay declared before them in the
// class. The switches start from the stored values and call back into this object when toggled.
SettingsPageModel::SettingsPageModel(Deps deps, QObject* parent)
    : QObject(parent),
      m_deps(std::move(deps)),
      m_confirm(m_deps.scheduler, m_deps.settings.receiveConfirm(),
                [this](bool v) { return applyReceiveConfirm(v); }),
      m_integrity(m_deps.scheduler, m_deps.settings.integrityCheckEnabled(),
                  [this](bool v) { return applyIntegrityCheck(v); }) {
  // The switches take the new values before changed() goes out, because the subtitles are read
  // from the switches and would otherwise be fetched with the old state.
  connect(&m_deps.settings, &SettingsNotifier::changed, this, [this](const AppSettings& s) {
    m_confirm.setValue(s.receiveConfirm);
    m_integrity.setValue(s.integrityCheckEnabled);
    emit changed();
  });
  connect(&m_deps.live, &LiveStateStore::selfChanged, this, &SettingsPageModel::changed);
  connect(&m_deps.updates, &UpdateChecker::changed, this, &SettingsPageModel::changed);
  if (m_deps.language) connect(m_deps.language, &LanguageController::languageChanged, this, &SettingsPageModel::changed);
}

// ------------------------------------------------------------ values

bool SettingsPageModel::hasSelf() const { return m_deps.live.state().self.has_value(); }

// The custom name wins over the one the daemon reports. With no self yet, an empty string stands
// in for the reported name.
QString SettingsPageModel::deviceName() const {
  const auto& self = m_deps.live.state().self;
  return deviceNameText(m_deps.settings.customDeviceName(), self ? self->deviceName : QString());
}

QString SettingsPageModel::deviceId() const {
  const auto& self = m_deps.live.state().self;
  return self ? shortDeviceId(self->deviceId) : QString();
}

QString SettingsPageModel::connectCode() const {
  const auto& self = m_deps.live.state().self;
  return self ? self->connectCode : QString();
}

QString SettingsPageModel::conflictLabel() const {
  return conflictStrategyLabel(m_deps.settings.conflictStrategy());
}

QString SettingsPageModel::themeLabel() const { return themeModeLabel(m_deps.settings.value().themeMode); }

QString SettingsPageModel::currentLanguageLabel() const { return languageLabel(m_deps.settings.locale()); }

// Reads the switch and not the setting, so the text agrees with the value the row shows while a
// change is still applying.
QString SettingsPageModel::confirmSubtitle() const {
  return m_confirm.checked() ? QCoreApplication::translate("SettingsPage", "Ask Every Time") : QCoreApplication::translate("SettingsPage", "No Confirmation");
}

QString SettingsPageModel::integritySubtitle() const {
  const QString first =
      m_integrity.checked() ? QCoreApplication::translate("SettingsPage", "Enabled (SHA-256 end-to-end verify)") : QCoreApplication::translate("SettingsPage", "Disabled (skip pre-hash and end verify)");
  return first + QLatin1Char('\n') + QCoreApplication::translate("SettingsPage", "May reduce transfer speed, especially for large files or many files.");
}

// ------------------------------------------------------------ actions

void SettingsPageModel::note(const QString& text) {
  // Without a navigator the note is dropped. Otherwise the notes already there are cleared first,
  // so the new one does not share the place with them.
  if (!m_deps.navigator) return;
  m_deps.navigator->clearNotes();
  m_deps.navigator->showNote(text, kNoteMs);
}

void SettingsPageModel::copyConnectLink() {
  copyToClipboard(connectionLink(connectCode()));
  note(QCoreApplication::translate("SettingsPage", "Copy connection link"));
}

void SettingsPageModel::openDiagnostics() {
  if (m_deps.openDiagnostics) m_deps.openDiagnostics();
}

void SettingsPageModel::openInvite() {
  if (m_deps.openInvite) m_deps.openInvite();
}

void SettingsPageModel::openAbout() {
  if (m_deps.openAbout) m_deps.openAbout();
}

// Opens the name sheet with the stored name as its text and the daemon's name as the hint, then
// stores the trimmed answer. An empty answer is valid and clears the custom name, while a
// dismissed sheet changes nothing.
QCoro::Task<void> SettingsPageModel::editDeviceNameFlow() {
  if (!m_deps.navigator) co_return;
  QPointer<SettingsPageModel> self(this);
  // A reference into the live state, read only before the first co_await; the state may have
  // changed by the time the sheet closes.
  const auto& info = m_deps.live.state().self;
  QPointer<NavHandle> sheet = m_deps.navigator->openSheet(
      QStringLiteral("qrc:/Drovel/pages/settings/DeviceNameSheet.qml"),
      {{QStringLiteral("initialText"), m_deps.settings.customDeviceName()},
       {QStringLiteral("hint"), info ? info->deviceName : QString()}});
  if (!sheet) co_return;
  const QVariant result = co_await sheet->result();
  if (!self || !result.isValid() || result.isNull()) co_return;
  m_deps.settings.setCustomDeviceName(result.toString().trimmed());
}

QCoro::Task<void> SettingsPageModel::pickDownloadDirFlow() {
  QPointer<SettingsPageModel> self(this);
  const std::optional<QString> dir = co_await m_deps.dialogs.pickDirectory(QCoreApplication::translate("SettingsPage", "Select download directory"));
  if (!self || !dir) co_return;
  // Stored before the restart, so the folder is kept even if there is no restart call or the
  // restart fails.
  m_deps.settings.setDownloadDir(*dir);
  if (!m_deps.restartDaemon) co_return;
  // The restart carries both switch settings along with the folder, taken from the stored values
  // and not from what a switch shows while its change is pending.
  DaemonManager::RestartArgs args;
  args.downloadDir = *dir;
  args.receiveConfirm = m_deps.settings.receiveConfirm();
  args.integrityCheckEnabled = m_deps.settings.integrityCheckEnabled();
  args.tlsEncryptionEnabled = true;
  co_await ignoreFailure(m_deps.restartDaemon(args));
}

// Runs as the action of the confirm switch, which stays in "applying" until this ends. Storing
// comes first: the settings signal gives the switch its new base value, so when its pending value
// is dropped the row does not jump back. For example, going from true to false, the base is
// already false at that point.
QCoro::Task<void> SettingsPageModel::applyReceiveConfirm(bool enabled) {
  m_deps.settings.setReceiveConfirm(enabled);
  DaemonManager::RestartArgs args;
  args.receiveConfirm = enabled;
  // Just the one field is set in the arguments. A failure here is swallowed, so the running daemon
  // is still told.
  if (m_deps.keepDaemonSettings) co_await ignoreFailure(m_deps.keepDaemonSettings(args));
  co_await ignoreFailure(m_deps.bridge.setReceiveConfirm(enabled));
}

// Same order as applyReceiveConfirm: store, keep for the next start, then tell the running daemon.
QCoro::Task<void> SettingsPageModel::applyIntegrityCheck(bool enabled) {
  m_deps.settings.setIntegrityCheckEnabled(enabled);
  DaemonManager::RestartArgs args;
  args.integrityCheckEnabled = enabled;
  if (m_deps.keepDaemonSettings) co_await ignoreFailure(m_deps.keepDaemonSettings(args));
  co_await ignoreFailure(m_deps.bridge.setIntegrityCheck(enabled));
}

// Returns the value the dialog closed with. With no navigator, or when the dialog does not open,
// the result is an invalid QVariant, which callers treat like a dismissal.
QCoro::Task<QVariant> SettingsPageModel::choose(const QString& title, const QVariantList& rows) {
  if (!m_deps.navigator) co_return QVariant();
  QPointer<NavHandle> dialog = m_deps.navigator->openDialog(
      QStringLiteral("qrc:/Drovel/pages/settings/ChoiceDialog.qml"),
      {{QStringLiteral("title"), title}, {QStringLiteral("rows"), rows}});
  if (!dialog) co_return QVariant();
  co_return co_await dialog->result();
}

QCoro::Task<void> SettingsPageModel::chooseConflictStrategyFlow() {
  QPointer<SettingsPageModel> self(this);
  const QVariant v = co_await choose(QCoreApplication::translate("SettingsPage", "File Conflict Strategy"),
                                     variantMaps(conflictStrategyChoices(m_deps.settings.conflictStrategy())));
  if (self && v.isValid() && !v.isNull()) m_deps.settings.setConflictStrategy(v.toString());
}

QCoro::Task<void> SettingsPageModel::chooseThemeFlow() {
  QPointer<SettingsPageModel> self(this);
  const QVariant v = co_await choose(QCoreApplication::translate("SettingsPage", "Theme"), variantMaps(themeModeChoices(m_deps.settings.value().themeMode)));
  // The dialog answers with the theme's index as text, so "2" is stored as index 2.
  if (self && v.isValid() && !v.isNull()) m_deps.settings.setThemeModeIndex(v.toString().toInt());
}

QCoro::Task<void> SettingsPageModel::chooseLanguageFlow() {
  QPointer<SettingsPageModel> self(this);
  const QVariant v = co_await choose(QCoreApplication::translate("SettingsPage", "Language"), variantMaps(languageChoices(m_deps.settings.locale())));
  if (self && v.isValid() && !v.isNull()) m_deps.settings.setLocale(v.toString());
}

QCoro::Task<void> SettingsPageModel::checkForUpdatesFlow() {
  QPointer<SettingsPageModel> self(this);
  // A QPointer, because the dialog may be gone before the refresh ends.
  QPointer<NavHandle> checking;
  if (m_deps.navigator)
    checking = m_deps.navigator->openDialog(QStringLiteral("qrc:/Drovel/pages/settings/UpdateCheckingDialog.qml"));
  co_await m_deps.updates.refresh();
  if (!self) co_return;
  if (checking) checking->close();
  if (!m_deps.navigator) co_return;
  // A copy, so the address opened or copied below belongs to the version shown, even if the
  // checker's value changes while the dialog is open.
  const UpdateInfo info = m_deps.updates.value();
  const UpdateResultView view = updateResultView(info);
  QPointer<NavHandle> result = m_deps.navigator->openDialog(
      QStringLiteral("qrc:/Drovel/pages/settings/UpdateResultDialog.qml"),
      {{QStringLiteral("title"), view.title},
       {QStringLiteral("body"), view.body},
       {QStringLiteral("buttonText"), view.buttonText}});
  if (!result) co_return;
  const QVariant answer = co_await result->result();
  // The single button answers "button" whether it reads Download or Close, so view.download
  // decides whether there is anything to open.
  if (!self || !view.download || answer.toString() != QLatin1String("button")) co_return;
  // When the link is not opened, its address goes to the clipboard so the user can still get at
  // it.
  if (!openExternalLink(QUrl(info.updateUrl, QUrl::TolerantMode), LinkKind::Web)) {
    copyToClipboard(info.updateUrl);
    note(QCoreApplication::translate("AboutPage", "Text copied to clipboard"));
  }
}

}  // namespace drovel::app
