#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QtQml/qqmlregistration.h>

#include <functional>
#include <memory>
#include <vector>

class QQmlEngine;
class QTranslator;

namespace drovel::app {

// The language of the window's texts, "en" or "zh", for the `locale`
// setting: "zh" and "en" force that language; any other value takes the
// first of the system's preferred languages (in their order) that is English
// or Chinese, whatever its region or script, and English when none is.
QString resolveLanguage(const QString& setting, const QStringList& preferredLanguages);

// Applies the resolved language: installs the Chinese translations (the
// app's own and Qt's texts of its standard controls) or removes them, sets
// the default QLocale and re-evaluates every qsTr binding of the engine.
class LanguageController : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("built by the application")

  Q_PROPERTY(QString setting READ setting WRITE setSetting NOTIFY settingChanged)
  Q_PROPERTY(QString language READ language NOTIFY languageChanged)
  Q_PROPERTY(bool chinese READ chinese NOTIFY languageChanged)

 public:
  // The system's preferred languages, most preferred first (BCP 47 names).
  using UiLanguages = std::function<QStringList()>;

  // `engine` may be null (no retranslation, e.g. in table tests); without
  // `uiLanguages` QLocale::system().uiLanguages() is asked.
  explicit LanguageController(QQmlEngine* engine, UiLanguages uiLanguages = {}, QObject* parent = nullptr);
  ~LanguageController() override;

  QString setting() const { return setting_; }
  void setSetting(const QString& setting);

  QString language() const { return language_; }
  bool chinese() const { return language_ == QLatin1String("zh"); }

  // Asks the system again (its languages may have changed).
  void refresh();

 signals:
  void settingChanged();
  void languageChanged();

 private:
  void apply(const QString& language);

  QPointer<QQmlEngine> engine_;
  UiLanguages uiLanguages_;
  QString setting_ = QStringLiteral("system");
  QString language_;
  std::vector<std::unique_ptr<QTranslator>> translators_;
};

}  // namespace drovel::app
