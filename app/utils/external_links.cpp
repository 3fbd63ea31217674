/*
 * Checks a link against the one scheme its kind permits before the desktop may open it, and puts
 * text on the clipboard.
 */
#include "utils/external_links.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QGuiApplication>

namespace drovel::app {

bool isAllowedLink(const QUrl& url, LinkKind kind) {
  if (!url.isValid() || url.isRelative()) return false;
  switch (kind) {
    case LinkKind::Web:
      return url.scheme() == QLatin1String("https") && !url.host().isEmpty();
    case LinkKind::Mail:
      return url.scheme() == QLatin1String("mailto") && !url.path().isEmpty();
  }
  return false;
}

bool openExternalLink(const QUrl& url, LinkKind kind) {
  return isAllowedLink(url, kind) && QDesktopServices::openUrl(url);
}

void copyToClipboard(const QString& text) {
  // Does nothing when there is no clipboard.
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(text);
}

}  // namespace drovel::app
