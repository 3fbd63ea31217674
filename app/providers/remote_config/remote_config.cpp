/*
 * Turns a parsed JSON document into a RemoteConfig and compares dotted version strings. fromJson()
 * walks down from the top, handing sections to sectionOf() and their entries to itemOf(), which
 * read single keys through text() and array(). A `where` path travels down with these calls so
 * that an error can name the exact place. A refused value throws out of the whole walk, so a
 * caller never receives a half-read record.
 */
#include "providers/remote_config/remote_config.h"

#include "bridge/models.h"
#include "build_info.h"

namespace drovel::app {

namespace {

// For a number as the title of the first item in the third section, the message reads "remote
// configuration: sections[2].items[0].title is not text".
[[noreturn]] void unusable(const QString& where, const char* want) {
  throw JsonTypeError(QStringLiteral("remote configuration: %1 is not %2").arg(where, QLatin1String(want)).toStdString());
}

// The member under `key`, or nullptr when absent or null.
const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  // Points into `object`, so it is valid only while the document lives unchanged.
  return &*it;
}

// `absent` replaces only a missing key or a null. An empty string in the document is kept, so
// "appName":"" gives an empty name, not the default.
QString text(const Json& object, const char* key, const QString& where, const QString& absent = {}) {
  const Json* v = member(object, key);
  if (!v) return absent;
  if (!v->is_string()) unusable(where + QLatin1Char('.') + QLatin1String(key), "text");
  return fromStd(v->get<std::string>());
}

// The array under `key` (nullptr when absent); another type is unusable.
const Json* array(const Json& object, const char* key, const QString& where) {
  const Json* v = member(object, key);
  if (v && !v->is_array()) unusable(where + QLatin1Char('.') + QLatin1String(key), "a list");
  return v;
}

ConfigItem itemOf(const Json& j, const QString& where) {
  ConfigItem i;
  i.type = text(j, "type", where, QStringLiteral("text"));
  i.icon = text(j, "icon", where);
  i.title = text(j, "title", where);
  i.titleEn = text(j, "title_en", where);
  i.subtitle = text(j, "subtitle", where);
  i.url = text(j, "url", where);
  i.value = text(j, "value", where);
  i.align = text(j, "align", where);
  return i;
}

ConfigSection sectionOf(const Json& j, const QString& where) {
  ConfigSection s;
  s.title = text(j, "title", where);
  s.titleEn = text(j, "title_en", where);
  if (const Json* items = array(j, "items", where)) {
    int n = 0;
    for (const Json& e : *items) {
      if (e.is_object()) s.items.append(itemOf(e, where + QStringLiteral(".items[%1]").arg(n)));
      // Skipped elements are counted too, so the index in an error is the position in the
      // document: in [5, {...}] the object is items[1].
      ++n;
    }
  }
  return s;
}

// A version part: a decimal integer, else 0.
qint64 versionPart(const QString& part) {
  if (part.isEmpty()) return 0;
  for (qsizetype i = 0; i < part.size(); ++i) {
    const QChar c = part[i];
    // isDigit() also accepts digits of other scripts, hence the ASCII limit. A sign may only lead
    // a longer part: "-3" gives -3, while "-" and "3-1" give 0.
    if (!(c.isDigit() && c.unicode() < 128) && !(i == 0 && part.size() > 1 && (c == u'-' || c == u'+'))) return 0;
  }
  bool ok = false;
  const qint64 v = part.toLongLong(&ok, 10);
  // A run of digits too large for qint64 fails to convert and counts as 0.
  return ok ? v : 0;
}

}  // namespace

QString pickLocalized(const QString& language, const QString& zh, const QString& en) {
  if (language == QLatin1String("zh")) {
    if (!zh.isEmpty()) return zh;
    if (!en.isEmpty()) return en;
    return zh;
  }
  return en.isEmpty() ? zh : en;
}

RemoteConfig RemoteConfig::fromJson(const Json& document) {
  if (!document.is_object()) unusable(QStringLiteral("the document"), "a JSON object");
  RemoteConfig c;
  if (const Json* about = member(document, "about")) {
    if (!about->is_object()) unusable(QStringLiteral("about"), "an object");
    // The assignment overwrites the struct's own default, so the name must be passed again here
    // for a missing key.
    c.about.appName = text(*about, "appName", QStringLiteral("about"), QStringLiteral("Drovel"));
    c.about.tagline = text(*about, "tagline", QStringLiteral("about"));
    c.about.taglineEn = text(*about, "tagline_en", QStringLiteral("about"));
  }
  const QString top = QStringLiteral("document");
  c.latestVersion = text(document, "latestVersion", top);
  if (const Json* urls = member(document, "updateUrl"); urls && urls->is_object()) {
    for (auto it = urls->begin(); it != urls->end(); ++it)
      if (it.value().is_string()) c.updateUrl.insert(fromStd(it.key()), fromStd(it.value().get<std::string>()));
  }
  c.forceUpdateBelow = text(document, "forceUpdateBelow", top);
  c.announcement = text(document, "announcement", top);
  if (const Json* sections = array(document, "sections", top)) {
    int n = 0;
    for (const Json& e : *sections) {
      if (e.is_object()) c.sections.append(sectionOf(e, QStringLiteral("sections[%1]").arg(n)));
      ++n;
    }
  }
  return c;
}

bool RemoteConfig::hasUpdate() const {
  return !latestVersion.isEmpty() && compareVersions(QString::fromLatin1(build_info::kVersion), latestVersion) < 0;
}

int compareVersions(const QString& a, const QString& b) {
  const QStringList pa = a.split(QLatin1Char('.'));
  const QStringList pb = b.split(QLatin1Char('.'));
  const qsizetype n = std::max(pa.size(), pb.size());
  for (qsizetype i = 0; i < n; ++i) {
    // "1.10" is above "1.9.3" because 10 > 9 settles it at the second part; "1.2" equals "1.2.0".
    // In "1.2.3-beta" the part "3-beta" counts as 0, which puts it below "1.2.3".
    const qint64 x = i < pa.size() ? versionPart(pa[i]) : 0;
    const qint64 y = i < pb.size() ? versionPart(pb[i]) : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

}  // namespace drovel::app
