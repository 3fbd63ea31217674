/*
 * Builds what the about page shows and the feedback mail link, keeping no state between calls.
 * aboutView() goes through the configuration once, turning a section into either one centred text
 * or a list of rows from aboutItemRow(), and the toMap() methods hand the results on as variant
 * maps. For feedback, bareFeedbackAddress() runs first and feedbackMailUrl() then checks what is
 * left, so a "mailto:" prefix does not count against an address.
 */
#include "pages/about/about_view.h"

#include <QCoreApplication>
#include <QSysInfo>

#include "build_info.h"
#include "utils/variant_maps.h"

namespace drovel::app {

QString aboutItemIcon(const QString& icon, const QString& type) {
  // Lower-casing lets "GitHub" find "github" and give "code". Keys added to the table must
  // therefore be in lower case.
  QString name = icon.toLower();
  // Only an empty icon is replaced: a feedback item that names "MAIL" keeps the mail icon.
  if (name.isEmpty() && type == QLatin1String("feedback")) name = QStringLiteral("feedback");
  static const QHash<QString, QString> glyphs{
      {QStringLiteral("email"), QStringLiteral("mail")},
      {QStringLiteral("mail"), QStringLiteral("mail")},
      {QStringLiteral("web"), QStringLiteral("language")},
      {QStringLiteral("website"), QStringLiteral("language")},
      {QStringLiteral("github"), QStringLiteral("code")},
      {QStringLiteral("code"), QStringLiteral("code")},
      {QStringLiteral("twitter"), QStringLiteral("alternate_email")},
      {QStringLiteral("x"), QStringLiteral("alternate_email")},
      {QStringLiteral("feedback"), QStringLiteral("bug_report")},
      {QStringLiteral("bug"), QStringLiteral("bug_report")},
      {QStringLiteral("privacy"), QStringLiteral("privacy_tip")},
      {QStringLiteral("terms"), QStringLiteral("description")},
      {QStringLiteral("description"), QStringLiteral("description")},
      {QStringLiteral("coffee"), QStringLiteral("local_cafe")},
      {QStringLiteral("donate"), QStringLiteral("local_cafe")},
      {QStringLiteral("wechat"), QStringLiteral("chat_bubble")},
      {QStringLiteral("chat"), QStringLiteral("chat_bubble")},
      {QStringLiteral("weibo"), QStringLiteral("public")},
      {QStringLiteral("social"), QStringLiteral("public")},
      {QStringLiteral("star"), QStringLiteral("star_border")},
      {QStringLiteral("rate"), QStringLiteral("star_border")},
  };
  return glyphs.value(name, QStringLiteral("link"));
}

QVariantMap AboutItemRow::toMap() const {
  return {{QStringLiteral("icon"), icon},         {QStringLiteral("title"), title},
          {QStringLiteral("subtitle"), subtitle}, {QStringLiteral("trailing"), trailing},
          {QStringLiteral("tappable"), tappable}};
}

AboutItemRow aboutItemRow(const ConfigItem& item, const QString& language) {
  AboutItemRow row;
  row.icon = aboutItemIcon(item.icon, item.type);
  row.title = item.localizedTitle(language);
  if (item.type == QLatin1String("feedback") || item.type == QLatin1String("link")) {
    row.subtitle = item.subtitle;
    row.trailing = QStringLiteral("chevron");
    row.tappable = true;
  } else if (item.type == QLatin1String("copy")) {
    row.subtitle = item.subtitle;
    row.trailing = QStringLiteral("copy");
    // Tappable only when there is something to copy, with the same fallback from value to subtitle
    // as AboutModel::tapItem().
    row.tappable = !item.value.isEmpty() || !item.subtitle.isEmpty();
  }
  // Other types keep the defaults: no subtitle even if the item has one, nothing trailing and not
  // tappable.
  return row;
}

QVariantMap AboutSectionView::toMap() const {
  return {{QStringLiteral("title"), title},
          {QStringLiteral("centred"), centred},
          {QStringLiteral("centredText"), centredText},
          {QStringLiteral("rows"), variantMaps(rows)}};
}

AboutView aboutView(const RemoteConfig& config, const QString& language) {
  AboutView v;
  v.appName = config.about.appName;
  v.version = QStringLiteral("v") + QString::fromLatin1(build_info::kVersion);
  v.tagline = config.about.localizedTagline(language);
  v.showUpdate = config.hasUpdate();
  if (v.showUpdate) {
    // The sentence comes from the installed translation, while the titles and the tagline follow
    // the language argument.
    v.updateText = QCoreApplication::translate("AboutPage", "v%1 available").arg(config.latestVersion);
  }
  v.announcement = config.announcement;
  v.loading = config.sections.isEmpty();
  for (const ConfigSection& s : config.sections) {
    AboutSectionView section;
    section.title = s.localizedTitle(language);
    // AboutModel::tapItem() tests the same condition to ignore taps, so the two must change
    // together. Two items aligned "center" are ordinary rows.
    if (s.items.size() == 1 && s.items.first().align == QLatin1String("center")) {
      section.centred = true;
      section.centredText = s.items.first().localizedTitle(language);
    } else {
      for (const ConfigItem& item : s.items) section.rows.append(aboutItemRow(item, language));
    }
    // Added even when it has no rows, because taps come back with the section's index and skipping
    // one would shift those after it.
    v.sections.append(section);
  }
  return v;
}

QString feedbackSubject() {
#ifdef Q_OS_WIN
  // Qt reports the kernel type as "winnt" here, so the name is written out.
  const QString os = QStringLiteral("windows");
#else
  const QString os = QSysInfo::kernelType().toLower();
#endif
  return QStringLiteral("[Drovel Feedback] v%1 / %2 %3")
      .arg(QString::fromLatin1(build_info::kVersion), os, QSysInfo::productVersion());
}

QString bareFeedbackAddress(const QString& url) {
  QString bare = url;
  const qsizetype at = bare.indexOf(QLatin1String("mailto:"));
  // 7 is the length of "mailto:". Only the first one is removed, wherever it stands.
  if (at >= 0) bare.remove(at, 7);
  return bare;
}

bool isPlainMailAddress(const QString& address) {
  if (address.count(QLatin1Char('@')) != 1) return false;
  const qsizetype at = address.indexOf(QLatin1Char('@'));
  // With exactly one "@", its place tells whether a side is empty: "@example.org" has it at 0.
  if (at == 0 || at == address.size() - 1) return false;
  for (const QChar c : address) {
    if (c.isSpace() || c.category() == QChar::Other_Control || c.category() == QChar::Other_Format) return false;
    if (QStringView(u"?&#/%").contains(c)) return false;
  }
  return true;
}

std::optional<QUrl> feedbackMailUrl(const QString& address, const QString& subject) {
  if (!isPlainMailAddress(address)) return std::nullopt;
  QUrl url;
  url.setScheme(QStringLiteral("mailto"));
  // Decoded mode takes the address as literal text, not as text that is already percent-encoded.
  url.setPath(address, QUrl::DecodedMode);
  // The subject is encoded before it is joined on, so a "&" or "#" in it cannot end the value
  // early.
  url.setQuery(QStringLiteral("subject=") + QString::fromLatin1(QUrl::toPercentEncoding(subject)), QUrl::StrictMode);
  if (!url.isValid()) return std::nullopt;
  return url;
}

}  // namespace drovel::app
