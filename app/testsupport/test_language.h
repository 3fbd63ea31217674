#pragma once
// The app's language for the life of the object, as the settings' "locale"
// sets it ("en", "zh" or "system" with English as the system's language);
// the translation file is installed as the program installs it.
#include <QString>
#include <QStringList>

#include "l10n/language_controller.h"

namespace drovel::app::testing {

struct TestLanguage {
  explicit TestLanguage(const QString& setting) : controller(nullptr, [] { return QStringList{"en-US"}; }) {
    controller.setSetting(setting);
  }
  LanguageController controller;
};

}  // namespace drovel::app::testing
