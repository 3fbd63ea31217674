#pragma once
// The makers' remote configuration document as the app reads it: the about
// page's header, announcement and sections, and the latest version with
// its download addresses. Plain immutable values; RemoteConfigStore
// (remote_config_store.h) fetches, caches and publishes them.
#include <QList>
#include <QMap>
#include <QString>

#include "utils/json.h"

namespace drovel::app {

// For "zh": `zh` when not empty, else `en` when not empty, else `zh`; for
// any other language: `en` when not empty, else `zh`.
QString pickLocalized(const QString& language, const QString& zh, const QString& en);

struct AboutHeader {
  QString appName = QStringLiteral("Drovel");
  QString tagline;
  QString taglineEn;
  QString localizedTagline(const QString& language) const { return pickLocalized(language, tagline, taglineEn); }
  bool operator==(const AboutHeader&) const = default;
};

struct ConfigItem {
  QString type = QStringLiteral("text");
  QString icon;
  QString title;
  QString titleEn;
  QString subtitle;
  QString url;
  QString value;
  QString align;
  QString localizedTitle(const QString& language) const { return pickLocalized(language, title, titleEn); }
  bool operator==(const ConfigItem&) const = default;
};

struct ConfigSection {
  QString title;
  QString titleEn;
  QList<ConfigItem> items;
  QString localizedTitle(const QString& language) const { return pickLocalized(language, title, titleEn); }
  bool operator==(const ConfigSection&) const = default;
};

// The document's records. The built-in record (a default-made one) has the
// name "Drovel" and nothing else.
struct RemoteConfig {
  AboutHeader about;
  QString latestVersion;
  QMap<QString, QString> updateUrl;
  QString forceUpdateBelow;  // read; nothing depends on it
  QString announcement;
  QList<ConfigSection> sections;

  // Reads one document. Missing keys and nulls take the defaults; array
  // elements that are not objects are skipped; "updateUrl" keeps only its
  // text values (a non-object gives an empty map). Any other key of the
  // wrong JSON type makes the whole document unusable: JsonTypeError.
  static RemoteConfig fromJson(const Json& document);

  // The document names a version above the app's own (build_info::kVersion).
  bool hasUpdate() const;
  // The address under "desktop", or "".
  QString platformUpdateUrl() const { return updateUrl.value(QStringLiteral("desktop")); }
  bool operator==(const RemoteConfig&) const = default;
};

// Compares dotted versions part by part as decimal numbers: a part that is
// not a number counts as 0, a missing part as 0. Negative when a < b, 0
// when equal, positive when a > b.
int compareVersions(const QString& a, const QString& b);

}  // namespace drovel::app
