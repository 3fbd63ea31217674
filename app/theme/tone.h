#pragma once
// The tones by which view-models colour what they show (a status dot, a
// file row's glyph, the own device's health, a note's icon): the
// view-model names the tone, QML turns it into a colour with
// AppTheme.toneColor(tone). A tone has the same colour in both looks.
#include <QString>

namespace drovel::app::tone {

inline const QString kOk = QStringLiteral("ok");            // done, healthy
inline const QString kBusy = QStringLiteral("busy");        // under way
inline const QString kError = QStringLiteral("error");      // failed; the daemon unreachable
inline const QString kWarning = QStringLiteral("warning");  // slow, starting
inline const QString kNeutral = QStringLiteral("neutral");  // unknown, offline, not trusted
inline const QString kOnline = QStringLiteral("online");    // a peer seen lately; a trusted peer
inline const QString kRecent = QStringLiteral("recent");    // a peer seen a while ago
inline const QString kCaution = QStringLiteral("caution");  // a lost connection, advice

}  // namespace drovel::app::tone
