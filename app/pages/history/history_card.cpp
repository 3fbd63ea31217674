/*
 * Turns one finished or running transfer record into the texts, tone and icons that its history
 * card shows. historyCardView is where the parts meet: it decides once whether the names look like
 * a Live Photo, then fills the view from the title, meta, status and icon helpers. Kinds come from
 * name endings, and the FileProbe passed in is asked when a path may be a folder. Wording comes
 * from a HistoryCardTexts value, so the helpers take the translated strings as input, while the
 * kind labels are fixed English strings that the code also compares.
 */
#include "pages/history/history_card.h"

#include <QSet>

#include "motion/live_photo.h"
#include "motion/motion_recognizer.h"
#include "theme/tone.h"
#include "utils/byte_format.h"

namespace drovel::app {

namespace {

// The comparison is case-sensitive and the endings are written in lower case, so callers must
// lower the text first.
bool endsWithAny(const QString& lower, std::initializer_list<const char*> endings) {
  for (const char* e : endings) {
    if (lower.endsWith(QLatin1String(e))) return true;
  }
  return false;
}

// The text after the last "." of the lower-case path (the whole path
// without one).
QString lowerExtension(const QString& path) {
  const QString lower = path.toLower();
  const qsizetype dot = lower.lastIndexOf(u'.');
  // Only the last ending counts: "a.tar.gz" gives "gz", which is why the archive set in
  // iconForPath lists "gz" by itself.
  return dot < 0 ? lower : lower.mid(dot + 1);
}

// Kind by ending; `live` includes the ".live" row.
QString kindByEnding(const QString& lower, bool live) {
  if (live && lower.endsWith(QLatin1String(".live"))) return QStringLiteral("Live Photo");
  if (endsWithAny(lower, {".mov", ".mp4", ".m4v"})) return QStringLiteral("Video");
  if (endsWithAny(lower, {".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic", ".heif"})) return QStringLiteral("Image");
  if (lower.endsWith(QLatin1String(".pdf"))) return QStringLiteral("Document");
  if (endsWithAny(lower, {".zip", ".rar", ".7z", ".tar"})) return QStringLiteral("Archive");
  if (endsWithAny(lower, {".mp3", ".aac", ".wav", ".m4a"})) return QStringLiteral("Audio");
  return {};
}

// The kind labels of the names, empty ones dropped, each once in order.
QStringList distinctLabels(const QStringList& names) {
  QStringList out;
  for (const QString& n : names) {
    const QString label = typeLabelForName(n);
    // Names of unknown type still count, as "File"; just blank names give an empty label. "a.jpg",
    // "b.png", "c.mov" become Image, Video.
    if (!label.isEmpty() && !out.contains(label)) out << label;
  }
  return out;
}

}  // namespace

QString HistoryCardTexts::items(qint64 n) const {
  // The number is passed as the plural count, so a translation can pick the right form and "%n" is
  // replaced by it. translate takes an int, hence the cast.
  return QCoreApplication::translate("HistoryCard", "%n items", nullptr, int(n));
}

QString HistoryCardTexts::daysAgo(qint64 n) const {
  return QCoreApplication::translate("HistoryCard", "%n days ago", nullptr, int(n));
}

QString HistoryCardTexts::weeksAgo(qint64 n) const {
  return QCoreApplication::translate("HistoryCard", "%n weeks ago", nullptr, int(n));
}

// The strings are looked up at the moment of the call. A value kept across a language change still
// holds the old wording and has to be fetched again.
HistoryCardTexts HistoryCardTexts::current() {
  HistoryCardTexts t;
  // The "%1" to "%3" marks stay in the text here and are filled later by fillPlaceholders, so a
  // translation may reorder them or leave one out.
  t.andMore = QCoreApplication::translate("HistoryCard", "%1 and %2 more",
                                          "title of several items: %1 the first name, %2 the number of the others, "
                                          "%3 the number of all");
  t.mixedCount = QCoreApplication::translate("HistoryCard", "%1 (%2)", "kinds of several items: %1 the kinds, %2 the count");
  t.completed = QCoreApplication::translate("HistoryCard", "Completed");
  t.transferFailed = QCoreApplication::translate("HistoryCard", "Transfer Failed");
  t.cancelled = QCoreApplication::translate("HistoryCard", "Cancelled");
  t.yesterday = QCoreApplication::translate("HistoryCard", "Yesterday");
  t.lastWeek = QCoreApplication::translate("HistoryCard", "Last Week");
  t.lastMonth = QCoreApplication::translate("HistoryCard", "Last Month");
  t.timeFormat = QStringLiteral("HH:mm");
  t.shortDateFormat = QCoreApplication::translate("HistoryCard", "M/d/yyyy", "short date format (QDate::toString)");
  t.failures = DeviceCardTexts::current();
  return t;
}

// Replaces "%1" to "%9" in a single pass over the template. Inserted text is not scanned again, so
// a file named "50%2.txt" stays intact, which chained QString::arg calls would not guarantee. "%1
// and %2 more" with "a.txt" and "2" gives "a.txt and 2 more".
QString fillPlaceholders(const QString& text, const QStringList& args) {
  QString out;
  out.reserve(text.size());
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text.at(i);
    // Just one digit is read, so "%12" is the first argument followed by "2". "%0" and a "%" at
    // the very end are copied as they are.
    if (c == u'%' && i + 1 < text.size() && text.at(i + 1) >= u'1' && text.at(i + 1) <= u'9') {
      const int n = text.at(i + 1).digitValue();
      // A mark without a matching argument is dropped from the output rather than shown to the
      // user.
      if (n <= args.size()) out += args.at(n - 1);
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

// ------------------------------------------------------------ kinds and glyphs

QString typeLabelForName(const QString& name) {
  // Trimming comes first so that a name of spaces counts as empty and gets no label, while a real
  // name with an unknown ending becomes "File".
  const QString lower = name.trimmed().toLower();
  if (lower.isEmpty()) return {};
  const QString k = kindByEnding(lower, true);
  return k.isEmpty() ? QStringLiteral("File") : k;
}

bool isImagePath(const QString& path) {
  // The same image endings are listed in kindByEnding and collectionIcon. A new format must be
  // added in all three places for label, single icon and collection icon to agree.
  static const QSet<QString> kinds{"jpg", "jpeg", "png", "gif", "webp", "heic", "heif"};
  return kinds.contains(lowerExtension(path));
}

bool isVideoPath(const QString& path) {
  static const QSet<QString> kinds{"mov", "mp4", "m4v"};
  return kinds.contains(lowerExtension(path));
}

// The tests run from the names to the count to the ending, and the probe comes last, so it is
// asked only for a non-empty path whose ending says nothing.
QString typeLabel(const QString& path, qint64 itemCount, const QStringList& names, FileProbe& probe) {
  if (looksLikeLivePhotoNames(names)) return QStringLiteral("Live Photo");
  if (itemCount > 1) return QStringLiteral("Items");
  const QString k = kindByEnding(path.toLower(), false);
  if (!k.isEmpty()) return k;
  if (!path.isEmpty() && probe.type(path) == PathType::Folder) return QStringLiteral("Folder");
  return QStringLiteral("File");
}

QString iconForPath(const std::optional<QString>& path, FileProbe& probe) {
  if (!path || path->trimmed().isEmpty()) return QStringLiteral("insert_drive_file");
  // The folder test precedes the ending tests, so a folder named "shots.jpg" gets the folder icon.
  if (probe.type(*path) == PathType::Folder) return QStringLiteral("folder");
  if (isImagePath(*path)) return QStringLiteral("image");
  if (isVideoPath(*path)) return QStringLiteral("movie");
  const QString ext = lowerExtension(*path);
  if (ext == QLatin1String("pdf")) return QStringLiteral("picture_as_pdf");
  static const QSet<QString> docs{"doc", "docx", "pages"};
  static const QSet<QString> tables{"xls", "xlsx", "numbers"};
  static const QSet<QString> archives{"zip", "rar", "7z", "tar", "gz"};
  static const QSet<QString> notes{"txt", "md", "json", "yaml", "yml", "csv"};
  if (docs.contains(ext)) return QStringLiteral("description");
  if (tables.contains(ext)) return QStringLiteral("table_chart");
  if (archives.contains(ext)) return QStringLiteral("archive");
  if (notes.contains(ext)) return QStringLiteral("notes");
  return QStringLiteral("insert_drive_file");
}

QString collectionIcon(const RecentTransferResult& entry) {
  // This must come before the ending tests, since a pair such as "a.jpg" and "a.mov" would also
  // match the photo list below.
  if (MotionRecognizer::isFragmentedLivePhoto(entry)) return QStringLiteral("motion_photos_on");
  const QStringList& names = entry.topLevelNames;
  // Without this return an empty list would pass the first test below, because all() is true when
  // there is no name to refuse, and the card would show a zip icon.
  if (names.isEmpty()) return QStringLiteral("collections");
  // One name outside the list is enough to fail: "a.zip" with "b.jpg" matches neither list and
  // ends as "collections", while "a.jpg" with "b.mov" gives "photo_library".
  auto all = [&](std::initializer_list<const char*> endings) {
    for (const QString& n : names) {
      if (!endsWithAny(n.toLower(), endings)) return false;
    }
    return true;
  };
  if (all({".zip", ".rar", ".7z", ".tar", ".gz", ".tgz", ".bz2"})) return QStringLiteral("folder_zip");
  if (all({".jpg", ".jpeg", ".png", ".gif", ".webp", ".heic", ".heif", ".mov", ".mp4", ".m4v"}))
    return QStringLiteral("photo_library");
  return QStringLiteral("collections");
}

// ------------------------------------------------------------ texts

std::optional<QString> commonStem(const QStringList& names) {
  QSet<QString> stems;
  for (const QString& n : names) {
    const QString s = filenameStem(n);
    if (!s.trimmed().isEmpty()) stems.insert(s);
  }
  if (stems.size() != 1) return std::nullopt;
  return *stems.cbegin();
}

std::optional<QString> mixedItemTitle(const RecentTransferResult& entry, const HistoryCardTexts& texts) {
  const QStringList labels = distinctLabels(entry.topLevelNames);
  // One ordinary kind is no mix, so the caller falls back to the "and more" title. Live Photo is
  // the exception and gets this title even alone.
  if (!labels.contains(QStringLiteral("Live Photo")) && labels.size() < 2) return std::nullopt;
  // At most three kinds are named, in order of first appearance, but the count covers the whole
  // entry: a picture and a clip in an entry of 5 give "Image + Video (5)" with the default text.
  return fillPlaceholders(texts.mixedCount,
                          {labels.mid(0, 3).join(QStringLiteral(" + ")), QString::number(entry.itemCount)});
}

QString titleLabel(const RecentTransferResult& entry, const HistoryCardTexts& texts) {
  const QStringList& names = entry.topLevelNames;
  if (MotionRecognizer::isFragmentedLivePhoto(entry)) {
    const auto stem = commonStem(names);
    // When the parts share no single stem the first name stands in; value(0) yields an empty
    // string for an empty list instead of failing.
    return motion_names::historyDisplayName(stem ? *stem : names.value(0));
  }
  if (entry.itemCount > 1 && !names.isEmpty()) {
    if (auto mixed = mixedItemTitle(entry, texts)) return *mixed;
    // The first name is already shown, so the second argument is the count less one: 3 items read
    // "a.txt and 2 more".
    return fillPlaceholders(texts.andMore, {motion_names::historyDisplayName(names.first()),
                                            QString::number(entry.itemCount - 1), QString::number(entry.itemCount)});
  }
  // With no names, the device name is the title if the count is below 1; otherwise the count
  // itself is shown.
  if (names.isEmpty()) return entry.itemCount < 1 ? entry.deviceName : texts.items(entry.itemCount);
  return motion_names::historyDisplayName(names.first());
}

QString resultTypeSummary(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved, bool livePhoto,
                          FileProbe& probe) {
  if (livePhoto) return QStringLiteral("Live Photo");
  if (entry.itemCount > 1) {
    const QStringList labels = distinctLabels(entry.topLevelNames);
    return labels.isEmpty() ? QStringLiteral("Items") : labels.mid(0, 3).join(QStringLiteral(" + "));
  }
  // The path to open is preferred, and the one to reveal is the fallback. If both are missing or
  // blank, the label comes from the first name alone.
  const QString path = resolved.openPath ? *resolved.openPath : resolved.revealPath.value_or(QString());
  if (!path.trimmed().isEmpty()) return typeLabel(path, entry.itemCount, entry.topLevelNames, probe);
  return entry.topLevelNames.isEmpty() ? QString() : typeLabelForName(entry.topLevelNames.first());
}

QString metaLabel(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved, bool livePhoto,
                  FileProbe& probe) {
  // A total of zero or less is treated as unknown, and the bytes sent so far are shown instead.
  const QString size = formatBytes(entry.totalBytes > 0 ? entry.totalBytes : entry.sentBytes);
  const QString summary = resultTypeSummary(entry, resolved, livePhoto, probe);
  // An empty summary means nothing is known about the kind, so the separator is left out as well.
  return summary.isEmpty() ? size : size + QStringLiteral(" · ") + summary;
}

QString statusLabel(const SessionState& state, const HistoryCardTexts& texts) {
  if (state == SessionState::Completed) return texts.completed;
  if (state == SessionState::Failed) return texts.transferFailed;
  if (state == SessionState::Cancelled) return texts.cancelled;
  return state.text();
}

QString stateTone(const SessionState& state) {
  if (state == SessionState::Completed) return tone::kOk;
  if (state == SessionState::Failed) return tone::kError;
  // Cancelled shares the neutral tone with states still under way; stateIcon is what tells them
  // apart.
  return tone::kNeutral;
}

QString stateIcon(const SessionState& state) {
  if (state == SessionState::Completed) return QStringLiteral("check_circle");
  if (state == SessionState::Failed) return QStringLiteral("error");
  if (state == SessionState::Cancelled) return QStringLiteral("remove_circle_outline");
  return QStringLiteral("schedule");
}

QString formatResultTime(const QDateTime& createdAt, const QDateTime& now, const HistoryCardTexts& texts) {
  const QDateTime local = createdAt.toLocalTime();
  // Counts calendar days in local time, not spans of 24 hours: an entry from 23:50 seen at 00:10
  // is already "Yesterday". Both times must be converted before their dates are compared.
  const qint64 d = local.date().daysTo(now.toLocalTime().date());
  // The limits are tested in rising order, each relying on the ones before. A date in the future
  // gives a negative count and is shown as a plain time.
  if (d <= 0) return local.time().toString(texts.timeFormat);
  if (d == 1) return texts.yesterday;
  if (d <= 6) return texts.daysAgo(d);
  if (d <= 13) return texts.lastWeek;
  // Only 14 to 29 days get here, and the division rounds down: 20 days give 2 weeks, 28 and 29
  // give 4.
  if (d <= 29) return texts.weeksAgo(d / 7);
  if (d <= 59) return texts.lastMonth;
  return local.date().toString(texts.shortDateFormat);
}

HistoryCardView historyCardView(const RecentTransferResult& entry, const ResolvedHistoryPaths& resolved,
                                const HistoryCardTexts& texts, FileProbe& probe) {
  const bool livePhoto = looksLikeLivePhotoNames(entry.topLevelNames);
  HistoryCardView v;
  v.sessionId = entry.sessionId;
  v.title = titleLabel(entry, texts);
  v.meta = metaLabel(entry, resolved, livePhoto, probe);
  v.tone = stateTone(entry.state);
  v.stateIcon = stateIcon(entry.state);
  v.statusText = statusLabel(entry.state, texts);
  // The failure text needs both the Failed state and a non-empty message. A message left on an
  // entry in another state is not shown.
  if (entry.state == SessionState::Failed && entry.errorMessage && !entry.errorMessage->isEmpty()) {
    v.showFailure = true;
    v.failureText = localizeTransferFailure(*entry.errorMessage, texts.failures);
  }
  // Either sign of several items is enough, because the item count and the list of names may
  // differ: one item with two names still gets a collection icon.
  if (entry.itemCount > 1 || entry.topLevelNames.size() > 1) {
    v.icon = collectionIcon(entry);
  } else {
    QString path = entry.openPath ? *entry.openPath : entry.revealPath.value_or(QString());
    // Stays empty when the entry has neither path and is no Live Photo, which iconForPath answers
    // with the generic file icon without asking the probe.
    std::optional<QString> tile;
    if (entry.openPath || entry.revealPath) tile = path;
    if (livePhoto) tile = path + QStringLiteral(".live");
    v.icon = iconForPath(tile, probe);
  }
  return v;
}

}  // namespace drovel::app
