/*
 * Turns the remote configuration into the page's view and carries out the taps on it. A change of
 * configuration or language runs rebuild(), which replaces m_view whole and signals once. Taps
 * read the configuration itself, not m_view, and end in openLink(), sendFeedback() or copyText().
 */
#include "pages/about/about_model.h"

#include <QCoreApplication>

#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "utils/external_links.h"
#include "utils/variant_maps.h"

namespace drovel::app {

AboutModel::AboutModel(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {
  connect(&m_deps.config, &RemoteConfigStore::changed, this, &AboutModel::rebuild);
  if (m_deps.language) connect(m_deps.language, &LanguageController::languageChanged, this, &AboutModel::rebuild);
  // The connections come first so that a change signalled during start() is not missed; the
  // rebuild() after it fills the view even when none was.
  m_deps.config.start();
  rebuild();
}

QString AboutModel::languageCode() const {
  return m_deps.language ? m_deps.language->language() : QStringLiteral("en");
}

void AboutModel::rebuild() {
  m_view = aboutView(m_deps.config.value(), languageCode());
  emit changed();
}

QVariantList AboutModel::sections() const { return variantMaps(m_view.sections); }

void AboutModel::tapItem(int section, int row) {
  const RemoteConfig& config = m_deps.config.value();
  // These indexes fit the configuration because aboutView() adds one section view per section, in
  // the same order.
  if (section < 0 || section >= config.sections.size()) return;
  const ConfigSection& s = config.sections[section];
  if (row < 0 || row >= s.items.size()) return;
  // A centred section is plain text.
  if (s.items.size() == 1 && s.items.first().align == QLatin1String("center")) return;
  const ConfigItem& item = s.items[row];
  if (item.type == QLatin1String("feedback")) {
    sendFeedback(item.url);
  } else if (item.type == QLatin1String("link")) {
    openLink(item.url);
  } else if (item.type == QLatin1String("copy")) {
    const QString value = item.value.isEmpty() ? item.subtitle : item.value;
    if (!value.isEmpty()) copyText(value);
  }
}

void AboutModel::tapUpdate() {
  if (m_view.showUpdate) openLink(m_deps.config.value().platformUpdateUrl());
}

void AboutModel::openLink(const QString& url) {
  if (url.isEmpty()) return;
  const QUrl parsed(url, QUrl::TolerantMode);
  if (!parsed.isValid()) return;
  if (openExternalLink(parsed, LinkKind::Web)) return;
  copyText(url);
}

void AboutModel::sendFeedback(const QString& url) {
  if (url.isEmpty()) return;
  const QString bare = bareFeedbackAddress(url);
  // An address that is not plain and a mail link that did not open both fall through to the copy,
  // which omits "mailto:".
  if (const auto mail = feedbackMailUrl(bare, feedbackSubject()); mail && openExternalLink(*mail, LinkKind::Mail))
    return;
  copyText(bare);
}

void AboutModel::copyText(const QString& text) {
  copyToClipboard(text);
  if (!m_deps.navigator) return;
  // Earlier notes are dropped so that this one shows at once instead of waiting behind them.
  m_deps.navigator->clearNotes();
  m_deps.navigator->showNote(QCoreApplication::translate("AboutPage", "Text copied to clipboard"), kNoteMs);
}

}  // namespace drovel::app
