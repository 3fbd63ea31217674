#pragma once
// The about page as pure functions of the remote configuration and the
// language code ("zh" or "en"): the header, the update card, the
// announcement, "Loading…" while there are no sections, and each
// section's rows. And the feedback e-mail: only a plain address is handed
// to the mail handler, never one that carries its own query or path.
#include <QList>
#include <QString>
#include <QUrl>
#include <QVariantMap>
#include <optional>

#include "providers/remote_config/remote_config.h"

namespace drovel::app {

// The icon (a Material icon name) of an item: its `icon` compared in lower
// case; an empty icon of a "feedback" item counts as "feedback"; anything
// unknown is a link.
QString aboutItemIcon(const QString& icon, const QString& type);

struct AboutItemRow {
  QString icon;
  QString title;
  QString subtitle;  // feedback, link and copy rows only
  QString trailing;  // "chevron", "copy" or ""
  bool tappable = false;
  QVariantMap toMap() const;
  bool operator==(const AboutItemRow&) const = default;
};
AboutItemRow aboutItemRow(const ConfigItem& item, const QString& language);

struct AboutSectionView {
  QString title;        // "" = no heading
  bool centred = false;  // one item aligned "center": its title, plain and centred
  QString centredText;
  QList<AboutItemRow> rows;
  QVariantMap toMap() const;
  bool operator==(const AboutSectionView&) const = default;
};

struct AboutView {
  QString appName;
  QString version;  // "v" and the app's version
  QString tagline;
  bool showUpdate = false;
  QString updateText;
  QString announcement;
  bool loading = true;  // no sections yet
  QList<AboutSectionView> sections;
  bool operator==(const AboutView&) const = default;
};
AboutView aboutView(const RemoteConfig& config, const QString& language);

// "[Drovel Feedback] v1.0.0 / <os> <os version>".
QString feedbackSubject();
// The document's feedback address without its first "mailto:".
QString bareFeedbackAddress(const QString& url);
// A plain addr-spec: one "@" between a local part and a domain, and none
// of "?", "&", "#", "/", "%", blanks or control characters.
bool isPlainMailAddress(const QString& address);
// "mailto:<address>?subject=<subject percent-encoded, blanks as %20>", or
// none when `address` is not plain.
std::optional<QUrl> feedbackMailUrl(const QString& address, const QString& subject);

}  // namespace drovel::app
