/*
 * Backs the invite sheet: supplies the QR image source and carries out copying and sharing. Both
 * actions work from the one address in Deps, and share() falls back to the clipboard when the
 * share function returns false.
 */
#include "widgets/share_sheet/share_sheet.h"

#include <QCoreApplication>

#include "navigation/navigator.h"
#include "utils/external_links.h"
#include "utils/share.h"
#include "utils/qr_code.h"

namespace drovel::app {

QString inviteShareText(const QString& inviteUrl) {
  return QCoreApplication::translate("ShareSheet", "Drovel — cross-platform LAN file transfer. No cloud, no account.") +
         QLatin1Char('\n') + inviteUrl;
}

ShareSheetModel::ShareSheetModel(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {
  // Filled in once here, so share() can call it without a check.
  if (!m_deps.share) m_deps.share = &shareText;
}

// Dark modules on the white frame the sheet draws, in either look.
QString ShareSheetModel::qrSource() const { return qrImageSource(m_deps.inviteUrl, QColor(Qt::black)); }

void ShareSheetModel::noteCopied() {
  if (m_deps.navigator) m_deps.navigator->showNote(QCoreApplication::translate("ShareSheet", "Copied"), kNoteMs);
}

void ShareSheetModel::copyLink() {
  copyToClipboard(m_deps.inviteUrl);
  noteCopied();
}

void ShareSheetModel::share() {
  const QString text = inviteShareText(m_deps.inviteUrl);
  QWindow* window = m_deps.window ? m_deps.window() : nullptr;
  // True means the text was handed over: the clipboard stays untouched and no note appears.
  if (m_deps.share(QStringLiteral("Drovel"), text, window)) return;
  copyToClipboard(text);
  noteCopied();
}

}  // namespace drovel::app
