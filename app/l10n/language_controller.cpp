/*
 * Picks one of two interface languages and switches the running application to it. A changed
 * setting or a refresh goes through resolveLanguage to apply, which returns at once when the
 * language stays the same. Otherwise apply swaps the installed translators, the default QLocale
 * and the engine's texts, and signals last. The controller owns the translators for as long as
 * they are installed.
 */
#include "l10n/language_controller.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QQmlEngine>
#include <QTranslator>

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcLanguage, "drovel.language")

const QString kEnglish = QStringLiteral("en");
const QString kChinese = QStringLiteral("zh");

// QLocale reads the language subtag of any BCP 47 or POSIX name (region,
// script and variants ignored) and maps deprecated codes to current ones.
QString supportedLanguageOf(const QString& name) {
  switch (QLocale(name).language()) {
    case QLocale::English: return kEnglish;
    case QLocale::Chinese: return kChinese;
    default: return {};
  }
}

}  // namespace

QString resolveLanguage(const QString& setting, const QStringList& preferredLanguages) {
  // Exact comparison, so "ZH" is not a forced language and falls through to the preference list.
  if (setting == kChinese) return kChinese;
  if (setting == kEnglish) return kEnglish;
  for (const QString& name : preferredLanguages) {
    const QString lang = supportedLanguageOf(name);
    if (!lang.isEmpty()) return lang;
  }
  return kEnglish;
}

LanguageController::LanguageController(QQmlEngine* engine, UiLanguages uiLanguages, QObject* parent)
    : QObject(parent), engine_(engine), uiLanguages_(std::move(uiLanguages)) {
  // Must come before refresh(), which calls the function; calling an empty std::function throws.
  if (!uiLanguages_) uiLanguages_ = [] { return QLocale::system().uiLanguages(); };
  // language_ is still empty here and resolveLanguage never returns an empty string, so this first
  // call always gets past the equality check in apply.
  refresh();
}

LanguageController::~LanguageController() {
  // The application holds plain pointers to installed translators, so each is taken out before its
  // unique_ptr frees it.
  for (auto& t : translators_) QCoreApplication::removeTranslator(t.get());
}

void LanguageController::setSetting(const QString& setting) {
  if (setting == setting_) return;
  // Stored before refresh(), which reads it. settingChanged is sent even when the language turns
  // out the same.
  setting_ = setting;
  emit settingChanged();
  refresh();
}

void LanguageController::refresh() { apply(resolveLanguage(setting_, uiLanguages_())); }

void LanguageController::apply(const QString& language) {
  if (language == language_) return;
  language_ = language;

  for (auto& t : translators_) QCoreApplication::removeTranslator(t.get());
  translators_.clear();

  if (language == kChinese) {
    auto own = std::make_unique<QTranslator>();
    if (own->load(QStringLiteral(":/i18n/app_zh_CN.qm")))
      translators_.push_back(std::move(own));
    else
      qCWarning(lcLanguage) << "Chinese texts missing from the resources";
    // Qt's own texts of its standard controls (dialog buttons and the like),
    // when the system has them.
    auto qt = std::make_unique<QTranslator>();
    if (qt->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
      translators_.push_back(std::move(qt));
    // Qt asks the translator installed last first, so its own catalogue, when loaded, is consulted
    // before the app's.
    for (auto& t : translators_) QCoreApplication::installTranslator(t.get());
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
  } else {
    // The source texts are English; only the counted ones need their
    // plural forms ("1 file", "2 files").
    auto plurals = std::make_unique<QTranslator>();
    if (plurals->load(QStringLiteral(":/i18n/app_en.qm"))) {
      // Installed before the move, which leaves `plurals` null; the translator itself keeps its
      // address.
      QCoreApplication::installTranslator(plurals.get());
      translators_.push_back(std::move(plurals));
    } else {
      qCWarning(lcLanguage) << "English plural forms missing from the resources";
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
  }

  // engine_ is a QPointer and reads null once the engine is gone. Retranslation follows the
  // installs because the bindings look up their texts during that call.
  if (engine_) {
    engine_->setUiLanguage(language == kChinese ? QStringLiteral("zh_CN") : QStringLiteral("en"));
    engine_->retranslate();
  }
  emit languageChanged();
}

}  // namespace drovel::app
