#pragma once
// The settings tab's texts and choices as pure functions of the stored
// values, in the active language (the app's translator).
#include <QList>
#include <QString>
#include <QVariantMap>

#include "providers/remote_config/update_checker.h"
#include "utils/theme_mode.h"

namespace drovel::app {

// "rename", "overwrite", "skip" by their labels; any other value verbatim.
QString conflictStrategyLabel(const QString& strategy);
QString themeModeLabel(ThemeMode mode);
// "zh" → "中文", "en" → "English" (in both languages), else "Follow System".
QString languageLabel(const QString& locale);

// One radio row of a choice dialog.
struct ChoiceRow {
  QString value;
  QString label;
  bool selected = false;
  QVariantMap toMap() const;
  bool operator==(const ChoiceRow&) const = default;
};
QList<ChoiceRow> conflictStrategyChoices(const QString& current);
QList<ChoiceRow> themeModeChoices(ThemeMode current);
QList<ChoiceRow> languageChoices(const QString& current);

// A device id of more than 16 characters: its first 16 and "...".
QString shortDeviceId(const QString& id);
// "drovel://" and the connect code ("drovel://" alone without one).
QString connectionLink(const QString& connectCode);
// The custom name when it is not blank, else the daemon's name.
QString deviceNameText(const QString& customName, const QString& daemonName);

// The result dialog of an update check.
struct UpdateResultView {
  QString title;
  QString body;
  QString buttonText;
  bool download = false;  // the button opens the update address
  bool operator==(const UpdateResultView&) const = default;
};
UpdateResultView updateResultView(const UpdateInfo& info);

}  // namespace drovel::app
