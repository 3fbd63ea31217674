#pragma once
// Links and texts that leave the app: the system's handler opens only
// https web pages and mailto addresses; everything else (file:, smb:,
// javascript:, custom schemes a network document might name) is never
// handed to the system, and callers copy it instead.
#include <QString>
#include <QUrl>

namespace drovel::app {

enum class LinkKind {
  Web,   // https only
  Mail,  // mailto only
};

// Whether `url` is a valid link of that kind.
bool isAllowedLink(const QUrl& url, LinkKind kind);

// Hands `url` to the system's handler when it is allowed; true when the
// system took it (QDesktopServices::openUrl).
bool openExternalLink(const QUrl& url, LinkKind kind);

// Puts `text` on the clipboard.
void copyToClipboard(const QString& text);

}  // namespace drovel::app
