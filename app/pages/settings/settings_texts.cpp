/*
 * Turns stored settings values into display text and dialog rows, holding no state of its own. The
 * choice builders run a fixed list of options through the label functions and mark the option
 * equal to the current value. Translations are looked up during the call, so a result kept across
 * a language change stays in the old language until it is built again.
 */
#include "pages/settings/settings_texts.h"

#include <QCoreApplication>

namespace drovel::app {

QString conflictStrategyLabel(const QString& strategy) {
  if (strategy == QLatin1String("rename")) return QCoreApplication::translate("SettingsPage", "Auto Rename");
  if (strategy == QLatin1String("overwrite")) return QCoreApplication::translate("SettingsPage", "Overwrite");
  if (strategy == QLatin1String("skip")) return QCoreApplication::translate("SettingsPage", "Skip");
  return strategy;
}

QString themeModeLabel(ThemeMode mode) {
  switch (mode) {
    case ThemeMode::Dark:
      return QCoreApplication::translate("SettingsPage", "Dark");
    case ThemeMode::Light:
      return QCoreApplication::translate("SettingsPage", "Light");
    case ThemeMode::System:
      break;
  }
  // System leaves the switch by break, so a number outside the enum, cast to ThemeMode, gets this
  // text too.
  return QCoreApplication::translate("SettingsPage", "Follow System");
}

QString languageLabel(const QString& locale) {
  if (locale == QLatin1String("zh")) return QStringLiteral("中文");
  if (locale == QLatin1String("en")) return QStringLiteral("English");
  return QCoreApplication::translate("SettingsPage", "Follow System");
}

QVariantMap ChoiceRow::toMap() const {
  return {{QStringLiteral("value"), value}, {QStringLiteral("label"), label}, {QStringLiteral("selected"), selected}};
}

QList<ChoiceRow> conflictStrategyChoices(const QString& current) {
  QList<ChoiceRow> rows;
  for (const char* v : {"rename", "overwrite", "skip"}) {
    const QString value = QString::fromLatin1(v);
    rows.append({value, conflictStrategyLabel(value), value == current});
  }
  return rows;
}

QList<ChoiceRow> themeModeChoices(ThemeMode current) {
  QList<ChoiceRow> rows;
  // The row's value is the enumerator's number as decimal text, so renumbering ThemeMode changes
  // what a dialog hands back.
  for (ThemeMode m : {ThemeMode::System, ThemeMode::Light, ThemeMode::Dark})
    rows.append({QString::number(static_cast<int>(m)), themeModeLabel(m), m == current});
  return rows;
}

QList<ChoiceRow> languageChoices(const QString& current) {
  // Exactly one language row ends up selected: for "fr" or an empty string known is false, so the
  // system row takes the mark.
  const bool known = current == QLatin1String("zh") || current == QLatin1String("en");
  QList<ChoiceRow> rows;
  rows.append({QStringLiteral("system"), languageLabel(QStringLiteral("system")), !known});
  rows.append({QStringLiteral("zh"), languageLabel(QStringLiteral("zh")), current == QLatin1String("zh")});
  rows.append({QStringLiteral("en"), languageLabel(QStringLiteral("en")), current == QLatin1String("en")});
  return rows;
}

// The shown text can be longer than the id: 17 characters become 16 plus three dots, 19 in all.
QString shortDeviceId(const QString& id) { return id.size() > 16 ? id.left(16) + QStringLiteral("...") : id; }

QString connectionLink(const QString& connectCode) { return QStringLiteral("drovel://") + connectCode; }

QString deviceNameText(const QString& customName, const QString& daemonName) {
  const QString custom = customName.trimmed();
  return custom.isEmpty() ? daemonName : custom;
}

UpdateResultView updateResultView(const UpdateInfo& info) {
  UpdateResultView v;
  // Failure is tested first, so its title wins whatever versions info carries.
  if (info.failed) {
    v.title = QCoreApplication::translate("SettingsPage", "Check failed, please try again later");
  } else if (info.hasUpdate()) {
    v.title = QCoreApplication::translate("SettingsPage", "New version v%1 available").arg(info.latestVersion);
  } else {
    v.title = QCoreApplication::translate("SettingsPage", "Up to date");
  }
  v.body = QCoreApplication::translate("SettingsPage", "Current Version") + QStringLiteral(": v") + info.currentVersion;
  // A newer version without an address still gets its title, but the button only closes the
  // dialog.
  v.download = info.hasUpdate() && !info.updateUrl.isEmpty();
  v.buttonText = v.download ? QCoreApplication::translate("SettingsPage", "Download") : QCoreApplication::translate("SettingsPage", "Close");
  return v;
}

}  // namespace drovel::app
