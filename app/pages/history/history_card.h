#pragma once
// What one history card shows, decided in C++: HistoryCardView holds the
// card's texts, tone and glyph names, built from the entry, its resolved
// paths and the texts of the active language; the time text is built
// apart, against one "now" per refresh of the list. HistoryResultCard.qml
// only draws it. Kind labels ("Image", "Video", ...) are the same in every
// language.
#include <QCoreApplication>
#include <QDateTime>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <optional>

#include "pages/devices/device_card.h"
#include "pages/history/history_paths.h"
#include "providers/transfer_history.h"

namespace drovel::app {

// The card's texts in the active language (context "HistoryCard").
struct HistoryCardTexts {
  QString andMore;     // "%1 and %2 more": first name, further items, all items
  QString mixedCount;  // "%1 (%2)": kind labels, all items
  QString completed;
  QString transferFailed;
  QString cancelled;
  QString yesterday;
  QString lastWeek;
  QString lastMonth;
  QString timeFormat;       // QTime format of a time of day
  QString shortDateFormat;  // QDate format of a date
  DeviceCardTexts failures;  // the device card's failure texts

  QString items(qint64 n) const;
  QString daysAgo(qint64 n) const;
  QString weeksAgo(qint64 n) const;

  static HistoryCardTexts current();
};

struct HistoryCardView {
  Q_GADGET
  Q_PROPERTY(QString sessionId MEMBER sessionId)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(QString meta MEMBER meta)
  Q_PROPERTY(QString icon MEMBER icon)
  Q_PROPERTY(QString tone MEMBER tone)
  Q_PROPERTY(QString stateIcon MEMBER stateIcon)
  Q_PROPERTY(QString statusText MEMBER statusText)
  Q_PROPERTY(bool showFailure MEMBER showFailure)
  Q_PROPERTY(QString failureText MEMBER failureText)

 public:
  QString sessionId;
  QString title;
  QString meta;
  QString icon;   // the tile's glyph (AppIcon name)
  QString tone;   // the state's tone (theme/tone.h)
  QString stateIcon;
  QString statusText;
  bool showFailure = false;
  QString failureText;
  bool operator==(const HistoryCardView&) const = default;
};

// Substitutes %1 to %9 in one pass; a placeholder without an argument is
// left out, an argument without a placeholder is not used.
QString fillPlaceholders(const QString& text, const QStringList& args);

// ---- kinds and glyphs
QString typeLabelForName(const QString& name);
bool isImagePath(const QString& path);
bool isVideoPath(const QString& path);
// "Live Photo" for names that look like one; "Items" for several; else
// by the path's ending, "Folder" for a folder and "File" otherwise.
QString typeLabel(const QString& path, qint64 itemCount, const QStringList& names, FileProbe& probe);
QString iconForPath(const std::optional<QString>& path, FileProbe& probe);
QString collectionIcon(const RecentTransferResult& entry);

// ---- texts
std::optional<QString> commonStem(const QStringList& names);
std::optional<QString> mixedItemTitle(const RecentTransferResult& entry, const HistoryCardTexts& texts);
QString titleLabel(const RecentTransferResult& entry, const HistoryCardTexts& texts);
QString resultTypeSummary(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved, bool livePhoto,
                          FileProbe& probe);
QString metaLabel(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved, bool livePhoto,
                  FileProbe& probe);
QString statusLabel(const SessionState& state, const HistoryCardTexts& texts);
QString stateTone(const SessionState& state);
QString stateIcon(const SessionState& state);
// Days are counted between calendar dates in local time, so a day of 23
// or 25 hours is one day.
QString formatResultTime(const QDateTime& createdAt, const QDateTime& now, const HistoryCardTexts& texts);

// Everything but the time; probes through `resolver`'s probe.
HistoryCardView historyCardView(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                const HistoryCardTexts& texts, FileProbe& probe);

}  // namespace drovel::app

Q_DECLARE_METATYPE(drovel::app::HistoryCardView)
