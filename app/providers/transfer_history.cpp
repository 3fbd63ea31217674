/*
 * Builds the history entry of an ended transfer and edits lists of such entries, handing back new
 * lists and keeping no state between calls. mergeRecentResult is the main path: completed file
 * rows become logical paths, which give the names, count, open path and reveal path, and gaps are
 * filled from the session's earlier entry. applyLateSendContext later adds send details that were
 * not known at that point. Single entries go to JSON text and back through the encode and decode
 * pair. canRetry links the parts, since it decides which entries a finished task clears and which
 * ones dismissDevice and displaceDevice touch.
 */
#include "providers/transfer_history.h"

#include <QSet>
#include <algorithm>
#include <limits>

namespace drovel::app {

namespace {

// Candidates are tried in order, so their order at the call is the priority. Missing and blank
// ones are skipped and the winner is trimmed: nothing, "  ", " Bob " gives "Bob". With no usable
// candidate the result is an empty string, which callers test for.
QString firstNonBlank(std::initializer_list<std::optional<QString>> candidates) {
  for (const auto& c : candidates) {
    if (c && !c->trimmed().isEmpty()) return c->trimmed();
  }
  return {};
}

// The ends of media that a photo library takes.
bool isImportableMediaName(const QString& name) {
  static const char* const kSuffixes[] = {".live", ".jpg", ".jpeg", ".png", ".gif", ".webp",
                                          ".heic", ".heif", ".mov",  ".mp4", ".m4v"};
  // Lowercasing first lets "IMG_1.JPG" match ".jpg". Only the end is compared, so full paths work
  // as well as bare names.
  const QString lower = name.toLower();
  for (const char* s : kSuffixes) {
    if (lower.endsWith(QLatin1String(s))) return true;
  }
  return false;
}

// Completed paths of a session: per-file rows of the session's direction
// whose type is "file_completed": the final path (receive) or the file path
// (send), trimmed, each once, sorted.
QStringList completedPaths(const QList<TransferProgress>& rows, const Direction& direction) {
  QStringList out;
  QSet<QString> seen;
  const bool receive = direction == Direction::Receive;
  for (const TransferProgress& r : rows) {
    if (r.direction != direction || r.eventType != EventType::FileCompleted) continue;
    // A receive row without a final path is skipped; it does not fall back to filePath. Trimming
    // comes before the duplicate test, so "/a" and "/a " count as one path.
    const QString p = (receive ? r.finalPath : r.filePath).value_or(QString()).trimmed();
    if (p.isEmpty() || seen.contains(p)) continue;
    seen.insert(p);
    out.append(p);
  }
  // Sorting makes the result independent of the order in which files finished.
  std::sort(out.begin(), out.end());
  return out;
}

// Completed source paths of a send, in row order.
QStringList completedSourcePaths(const QList<TransferProgress>& rows) {
  QStringList out;
  QSet<QString> seen;
  for (const TransferProgress& r : rows) {
    if (r.direction != Direction::Send || r.eventType != EventType::FileCompleted) continue;
    const QString p = r.filePath.value_or(QString()).trimmed();
    if (p.isEmpty() || seen.contains(p)) continue;
    seen.insert(p);
    out.append(p);
  }
  return out;
}

// Expects a normalized path with '/' as separator. A path that ends in '/' gives an empty name,
// which topLevelNamesFor then skips.
QString lastComponent(const QString& normalized) {
  const qsizetype i = normalized.lastIndexOf(u'/');
  return i < 0 ? normalized : normalized.mid(i + 1);
}

// Received paths are named by their first part below the download folder: with "/dl",
// "/dl/trip/a.jpg" gives "trip" and "/dl/note.txt" gives "note.txt". Sent paths, and received ones
// outside the folder, are named by their last part, so "/other/b.png" gives "b.png".
QStringList topLevelNamesFor(const QStringList& logical, const Direction& direction, const QString& downloadDir) {
  QString folder = history_paths::normalize(downloadDir);
  const bool relative = direction == Direction::Receive && !folder.isEmpty();
  QString folderSlash = folder;
  // The closing slash keeps "/dl" from matching a sibling such as "/dl2/x".
  if (!folderSlash.endsWith(u'/')) folderSlash += u'/';
  QStringList out;
  QHash<QString, int> seen;
  for (const QString& path : logical) {
    const QString n = history_paths::normalize(path);
    std::optional<QString> part;
    if (relative) {
      if (n.startsWith(folderSlash)) {
        part = n.mid(folderSlash.size());
      } else if (n == folder || n + u'/' == folderSlash) {
        // The path is the download folder itself. The empty part leads to the branch below that
        // uses the folder's own name.
        part = QString();
      }
    }
    QString name;
    if (part && !part->isEmpty()) {
      name = part->section(u'/', 0, 0);
    } else {
      name = lastComponent(n);
    }
    name = name.trimmed();
    if (name.isEmpty()) continue;
    // A new key starts at 0, so the first use of a name counts as 1 and stays plain. A second
    // "a.txt" gets count 2 and goes through numberedName.
    const int count = ++seen[name];
    out.append(count == 1 ? name : history_paths::numberedName(name, count));
  }
  return out;
}

// With no new paths the earlier reveal path stays. A single received item is revealed itself,
// while a single sent item gives its parent folder. Several items give the common folder of their
// parents or, when there is none, the parent of the first.
std::optional<QString> revealPathFor(const QStringList& logical, const Direction& direction,
                                     const std::optional<QString>& existing) {
  if (logical.isEmpty()) return existing;
  if (logical.size() == 1) {
    if (direction == Direction::Receive) return logical.first();
    return history_paths::parentFolder(history_paths::normalize(logical.first()));
  }
  QStringList parents;
  for (const QString& p : logical) parents.append(history_paths::parentFolder(history_paths::normalize(p)));
  if (auto common = history_paths::commonFolder(parents)) return common;
  return parents.first();
}

// Reading the stored form: a key of another JSON type reads as missing.
std::optional<QString> optText(const Json& j, const char* key) {
  auto it = j.find(key);
  // JSON null is not a string, so the null that optionalText writes for a missing value is read
  // back as missing.
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

QString text(const Json& j, const char* key, const QString& def = {}) { return optText(j, key).value_or(def); }

qint64 integer(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return 0;
  // The unsigned case comes first because a value above 9223372036854775807 would turn negative in
  // the cast; it reads as 0 instead. Fractional numbers such as 12.0 match neither branch and also
  // read as 0.
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max()) ? 0 : static_cast<qint64>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return 0;
}

// Only a real JSON true counts. The text "true" and the number 1 read as false.
bool boolean(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

QStringList textList(const Json& j, const char* key) {
  QStringList out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const Json& v : *it) {
    if (v.is_null()) continue;
    const QString s = jsonToText(v);
    // Blankness is tested on a trimmed copy, but the text is kept with its spaces, since they can
    // be part of a path.
    if (!s.trimmed().isEmpty()) out.append(s);
  }
  return out;
}

Json optionalText(const std::optional<QString>& v) { return v ? Json(toStd(*v)) : Json(nullptr); }

Json textArray(const QStringList& list) {
  Json a = Json::array();
  for (const QString& s : list) a.push_back(toStd(s));
  return a;
}

// The text has milliseconds but no zone or offset, so a reader has to take it as local time.
QString isoLocal(const QDateTime& t) {
  return t.toLocalTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"));
}

}  // namespace

// Asset ids or send items alone do not make an entry retryable; retryPaths must hold something.
// dismissDevice relies on this, because emptying that list is enough to turn the answer to false.
bool RecentTransferResult::canRetry() const {
  return direction == Direction::Send && state.isOneOf({SessionState::Failed, SessionState::Cancelled}) &&
         !retryPaths.isEmpty();
}

QStringList RecentTransferResult::retryPendingPaths() const {
  if (retryCompletedPaths.isEmpty()) return retryPaths;
  // Paths are compared as exact text, so one that is spelled differently still counts as pending.
  // With retryPaths a, b, c and b completed, the result is a, c.
  const QSet<QString> done(retryCompletedPaths.cbegin(), retryCompletedPaths.cend());
  QStringList out;
  for (const QString& p : retryPaths) {
    if (!done.contains(p)) out.append(p);
  }
  return out;
}

// ------------------------------------------------------------ building

QString stripPort(const QString& address) {
  if (address.startsWith(u'[')) {
    // Index 0 holds '[', so a bracket that is found is at 1 or later. In "[fe80::1]:9000" it is at
    // 8, and mid(1, 7) gives "fe80::1". Without a closing bracket the text is returned whole.
    const qsizetype close = address.indexOf(u']');
    if (close > 0) return address.mid(1, close - 1);
    return address;
  }
  // Exactly one colon means host and port: "host:80" becomes "host". A bare "fe80::1" has two
  // colons and is left alone.
  if (address.count(u':') == 1) return address.section(u':', 0, 0);
  return address;
}

// Values are gathered by priority: fresh data from the rows, event, device and context first, then
// what the session's earlier entry held. A later event that carries less therefore does not blank
// out what an earlier one recorded.
RecentResults mergeRecentResult(const RecentResults& list, const QList<Device>& devices,
                                const std::optional<Session>& session, const QList<TransferProgress>& fileRows,
                                const TransferProgress& event, const SessionState& finalState,
                                const QString& downloadDir, const std::optional<SendRetryContext>& context,
                                const QDateTime& now) {
  if (!isTerminalState(finalState)) return list;
  // Points into list, which stays unchanged during the call, so it can be read until the end. It
  // is null for the first result of a session.
  const RecentTransferResult* existing = findSession(list, event.sessionId);

  std::optional<QString> peerIp;
  {
    // The address reported by the event wins over the one of the session, which is used only when
    // the event has none.
    QString ip = event.peerIp.value_or(QString()).trimmed();
    if (ip.isEmpty() && session) ip = session->remoteIp.trimmed();
    if (!ip.isEmpty()) peerIp = stripPort(ip);
  }

  const Device* device = nullptr;
  const QString eventDeviceId = event.peerDeviceId.value_or(QString());
  for (const Device& d : devices) {
    const bool byId = !eventDeviceId.isEmpty() && eventDeviceId == d.deviceId;
    // peerIp can be set and still empty, as ":80" strips to "", so it is tested for emptiness
    // before it is compared with a device. A session port, when known and not 0, must also agree,
    // which tells apart devices that share an address.
    const bool byAddress =
        peerIp && !peerIp->isEmpty() &&
        (*peerIp == d.ip || *peerIp == d.ip + u':' + QString::number(d.port)) &&
        (!session || session->remotePort == 0 || session->remotePort == d.port);
    if (byId || byAddress) {
      device = &d;
      break;
    }
  }

  RecentTransferResult r;
  r.sessionId = event.sessionId;
  r.direction = event.direction;
  r.state = finalState;

  // The paths, count, names, open path and reveal path below all come from this one list. It has
  // nothing to work from when no file completed, and then the values of the earlier entry stand
  // in.
  const QStringList logical = history_paths::logicalPaths(completedPaths(fileRows, event.direction));
  r.rootPaths = logical.isEmpty() && existing ? existing->rootPaths : logical;
  // Counts what logicalPaths returns, not file rows.
  r.itemCount = logical.size();
  if (r.itemCount < 1) r.itemCount = existing ? existing->itemCount : 0;

  r.topLevelNames = topLevelNamesFor(logical, event.direction, downloadDir);
  if (r.topLevelNames.isEmpty() && existing) r.topLevelNames = existing->topLevelNames;

  // Only a single item gives a new path to open. Otherwise the earlier one is kept, or none is
  // set.
  if (logical.size() == 1) {
    r.openPath = logical.first();
  } else if (existing) {
    r.openPath = existing->openPath;
  }
  r.revealPath = revealPathFor(logical, event.direction, existing ? existing->revealPath : std::nullopt);

  if (event.direction == Direction::Receive) {
    // Once set for a session, the flag stays set. Names are looked at only when there are no root
    // paths.
    bool media = existing && existing->hasImportableMedia;
    if (!r.rootPaths.isEmpty()) {
      media = media || std::any_of(r.rootPaths.cbegin(), r.rootPaths.cend(), isImportableMediaName);
    } else {
      for (const QString& n : r.topLevelNames) media = media || isImportableMediaName(n.trimmed());
    }
    r.hasImportableMedia = media;
  } else {
    r.hasImportableMedia = existing && existing->hasImportableMedia;
  }

  // The name in the device list wins over the one in the send context, then come the name in the
  // event and the addresses.
  r.deviceName = firstNonBlank({device ? std::optional<QString>(device->deviceName) : std::nullopt,
                                context ? std::optional<QString>(context->deviceName) : std::nullopt,
                                event.peerDeviceName, event.peerIp,
                                session ? std::optional<QString>(session->remoteIp) : std::nullopt});
  // applyLateSendContext compares with this exact text to find entries that still lack a name, so
  // both places must change together.
  if (r.deviceName.isEmpty()) r.deviceName = QStringLiteral("Unknown device");
  // Ids come before addresses, so a device keeps its key when its address changes. The name is the
  // last candidate.
  r.deviceKey = firstNonBlank({device ? std::optional<QString>(device->deviceId) : std::nullopt,
                               event.peerDeviceId, peerIp,
                               session ? std::optional<QString>(session->remoteIp) : std::nullopt,
                               r.deviceName});
  if (r.deviceKey.isEmpty()) r.deviceKey = event.sessionId;
  r.peerIp = peerIp;

  // The first row with an intent decides, whatever its event type. The event's own intent counts
  // only when no row has one.
  for (const TransferProgress& row : fileRows) {
    if (row.intent && !row.intent->trimmed().isEmpty()) {
      r.intent = row.intent->trimmed();
      break;
    }
  }
  if (!r.intent && event.intent && !event.intent->trimmed().isEmpty()) r.intent = event.intent->trimmed();

  if (event.message && !event.message->trimmed().isEmpty()) r.errorMessage = event.message->trimmed();
  r.sentBytes = event.sentBytes;
  r.totalBytes = event.totalBytes;
  // The new entry replaces the old one of this session, so the mark that its media was imported
  // has to be carried over or it would be lost.
  r.mediaImportedToPhotos = std::any_of(list.cbegin(), list.cend(), [&](const RecentTransferResult& e) {
    return e.sessionId == event.sessionId && e.mediaImportedToPhotos;
  });
  r.createdAt = now;
  r.displaced = false;

  const bool endedSend =
      event.direction == Direction::Send && finalState.isOneOf({SessionState::Failed, SessionState::Cancelled});
  // Each of these three lists falls back on its own: a context with paths but no asset ids gives
  // new paths and keeps the earlier asset ids.
  if (endedSend) {
    r.retryPaths = context && !context->paths.isEmpty() ? context->paths
                                                        : (existing ? existing->retryPaths : QStringList());
    r.retryAssetIds = context && !context->assetIds.isEmpty()
                          ? context->assetIds
                          : (existing ? existing->retryAssetIds : QStringList());
    r.retrySendItems = context && !context->sendItems.isEmpty()
                           ? context->sendItems
                           : (existing ? existing->retrySendItems : QList<Json>());
    // Rebuilt from the given rows alone. retryPendingPaths later subtracts these from retryPaths.
    r.retryCompletedPaths = completedSourcePaths(fileRows);
  } else if (existing) {
    r.retryPaths = existing->retryPaths;
    r.retryAssetIds = existing->retryAssetIds;
    r.retrySendItems = existing->retrySendItems;
  }
  // dismissDevice and displaceDevice find entries by this id and not by deviceKey. A blank id in
  // the context means the peer has none, so the earlier entry is asked next and then the event.
  if (context && !context->deviceId.trimmed().isEmpty()) {
    r.retryDeviceId = context->deviceId;
  } else if (existing && existing->retryDeviceId) {
    r.retryDeviceId = existing->retryDeviceId;
  } else {
    r.retryDeviceId = event.peerDeviceId;
  }
  if (context && !context->targetAddress.trimmed().isEmpty()) {
    r.retryTargetAddress = context->targetAddress;
  } else if (existing && existing->retryTargetAddress) {
    r.retryTargetAddress = existing->retryTargetAddress;
  } else {
    r.retryTargetAddress = peerIp;
  }
  if (context && !context->taskId.trimmed().isEmpty()) {
    r.taskId = context->taskId;
  } else if (existing) {
    r.taskId = existing->taskId;
  }

  // If task "t1" failed in session A and then completed in session B, the entry of A has nothing
  // left to retry and is dropped below. Entries of the task that are not retryable stay as
  // history.
  const bool clearTask = event.direction == Direction::Send && finalState == SessionState::Completed && context &&
                         !context->taskId.isEmpty();
  RecentResults out;
  out.reserve(list.size() + 1);
  // r is moved from here, so the loop below compares with event and context instead. Adding it
  // first keeps the list newest first.
  out.append(std::move(r));
  for (const RecentTransferResult& e : list) {
    if (e.sessionId == event.sessionId) continue;
    if (clearTask && e.taskId == context->taskId && e.canRetry()) continue;
    out.append(e);
  }
  return out;
}

std::optional<RecentResults> applyLateSendContext(const RecentResults& list, const QString& sessionId,
                                                  const SendRetryContext& context) {
  const RecentTransferResult* found = findSession(list, sessionId);
  if (!found) return std::nullopt;
  RecentTransferResult r = *found;
  // Retry lists go only to a send that failed or was cancelled. Ids, address and task id are
  // filled in below for any state. Empty context values never overwrite what the entry has.
  if (r.direction == Direction::Send && r.state.isOneOf({SessionState::Failed, SessionState::Cancelled})) {
    if (!context.paths.isEmpty()) r.retryPaths = context.paths;
    if (!context.assetIds.isEmpty()) r.retryAssetIds = context.assetIds;
    if (!context.sendItems.isEmpty()) r.retrySendItems = context.sendItems;
  }
  if (!context.deviceId.trimmed().isEmpty()) r.retryDeviceId = context.deviceId;
  if (!context.targetAddress.trimmed().isEmpty()) r.retryTargetAddress = context.targetAddress;
  if (!context.taskId.trimmed().isEmpty()) r.taskId = context.taskId;
  if (r.deviceName == QLatin1String("Unknown device") && !context.deviceName.trimmed().isEmpty()) {
    r.deviceName = context.deviceName.trimmed();
  }
  // Does the clearing that mergeRecentResult could not do while the task id was still unknown.
  const bool clearTask =
      r.direction == Direction::Send && r.state == SessionState::Completed && !context.taskId.isEmpty();
  RecentResults out;
  out.reserve(list.size());
  for (const RecentTransferResult& e : list) {
    // The entry is replaced where it stands, so a late context does not change the order of the
    // list.
    if (e.sessionId == sessionId) {
      out.append(r);
    } else if (!(clearTask && e.taskId == context.taskId && e.canRetry())) {
      out.append(e);
    }
  }
  return out;
}

// ------------------------------------------------------------ stored form

Json recentResultToJson(const RecentTransferResult& r) {
  Json j = Json::object();
  j["sessionId"] = toStd(r.sessionId);
  j["deviceKey"] = toStd(r.deviceKey);
  j["deviceName"] = toStd(r.deviceName);
  j["direction"] = toStd(r.direction.text());
  j["peerIp"] = optionalText(r.peerIp);
  j["intent"] = optionalText(r.intent);
  j["state"] = toStd(r.state.text());
  j["sentBytes"] = r.sentBytes;
  j["totalBytes"] = r.totalBytes;
  j["itemCount"] = r.itemCount;
  j["topLevelNames"] = textArray(r.topLevelNames);
  j["rootPaths"] = textArray(r.rootPaths);
  j["errorMessage"] = optionalText(r.errorMessage);
  j["openPath"] = optionalText(r.openPath);
  j["revealPath"] = optionalText(r.revealPath);
  j["mediaImportedToPhotos"] = r.mediaImportedToPhotos;
  j["hasImportableMedia"] = r.hasImportableMedia;
  j["createdAt"] = toStd(isoLocal(r.createdAt));
  // From here on keys are written only when they hold something. A missing key reads back as an
  // empty list or no value, so nothing is lost.
  if (!r.retryPaths.isEmpty()) j["retryPaths"] = textArray(r.retryPaths);
  if (r.retryDeviceId) j["retryDeviceId"] = toStd(*r.retryDeviceId);
  if (r.retryTargetAddress) j["retryTargetAddress"] = toStd(*r.retryTargetAddress);
  if (!r.retryCompletedPaths.isEmpty()) j["retryCompletedPaths"] = textArray(r.retryCompletedPaths);
  if (!r.retryAssetIds.isEmpty()) j["retryAssetIds"] = textArray(r.retryAssetIds);
  if (!r.retrySendItems.isEmpty()) {
    Json items = Json::array();
    for (const Json& i : r.retrySendItems) items.push_back(i);
    j["retrySendItems"] = std::move(items);
  }
  if (r.taskId && !r.taskId->trimmed().isEmpty()) j["taskId"] = toStd(*r.taskId);
  if (r.displaced) j["displaced"] = true;
  return j;
}

RecentTransferResult recentResultFromJson(const Json& j, const QDateTime& now) {
  RecentTransferResult r;
  r.sessionId = text(j, "sessionId");
  r.deviceKey = text(j, "deviceKey");
  r.deviceName = text(j, "deviceName");
  const std::optional<QString> direction = optText(j, "direction");
  // An entry without a direction reads as a receive, which canRetry never accepts.
  r.direction = direction ? Direction::fromText(*direction) : Direction(Direction::Receive);
  r.peerIp = optText(j, "peerIp");
  r.intent = optText(j, "intent");
  r.state = SessionState::fromText(text(j, "state"));
  r.sentBytes = integer(j, "sentBytes");
  r.totalBytes = integer(j, "totalBytes");
  r.itemCount = integer(j, "itemCount");
  r.topLevelNames = textList(j, "topLevelNames");
  r.rootPaths = textList(j, "rootPaths");
  r.errorMessage = optText(j, "errorMessage");
  r.openPath = optText(j, "openPath");
  r.revealPath = optText(j, "revealPath");
  r.mediaImportedToPhotos = boolean(j, "mediaImportedToPhotos");
  r.hasImportableMedia = boolean(j, "hasImportableMedia");
  // The current time stands in when the stored time is missing or cannot be parsed, so an entry
  // has a time either way.
  r.createdAt = now;
  if (auto it = j.find("createdAt"); it != j.end()) {
    if (auto t = parseDateTime(jsonToText(*it))) r.createdAt = *t;
  }
  r.retryPaths = textList(j, "retryPaths");
  r.retryDeviceId = optText(j, "retryDeviceId");
  r.retryTargetAddress = optText(j, "retryTargetAddress");
  r.retryCompletedPaths = textList(j, "retryCompletedPaths");
  r.retryAssetIds = textList(j, "retryAssetIds");
  if (auto it = j.find("retrySendItems"); it != j.end() && it->is_array()) {
    for (const Json& item : *it) {
      // Items that are not objects are dropped one by one; the rest of the list is kept.
      if (item.is_object()) r.retrySendItems.append(item);
    }
  }
  if (auto t = optText(j, "taskId"); t && !t->trimmed().isEmpty()) r.taskId = t->trimmed();
  // Set whatever the stored key says. A retryable send read from storage therefore belongs in the
  // unfinished section at once, without a call to displaceDevice.
  r.displaced = true;
  return r;
}

QString encodeStoredEntry(const RecentTransferResult& r) { return dumpJsonText(recentResultToJson(r)); }

std::optional<RecentTransferResult> decodeStoredEntry(const QString& text, const QDateTime& now) {
  Json j;
  try {
    j = parseJson(text.toUtf8());
  } catch (const JsonParseError&) {
    return std::nullopt;
  }
  // Text such as "[1]" parses but has no keys to look up, so it is refused like malformed text.
  if (!j.is_object()) return std::nullopt;
  return recentResultFromJson(j, now);
}

bool recentResultsEqual(const RecentResults& a, const RecentResults& b) {
  if (a.size() != b.size()) return false;
  for (qsizetype i = 0; i < a.size(); ++i) {
    const RecentTransferResult& x = a.at(i);
    const RecentTransferResult& y = b.at(i);
    // Entries are compared by position, so the same entries in another order are not equal.
    // QDateTime's == compares moments, so 12:00 UTC equals 13:00 at UTC+1; the extra timeSpec test
    // tells such values apart.
    if (!(x.sessionId == y.sessionId && x.deviceKey == y.deviceKey && x.deviceName == y.deviceName &&
          x.direction == y.direction && x.peerIp == y.peerIp && x.intent == y.intent && x.state == y.state &&
          x.sentBytes == y.sentBytes && x.totalBytes == y.totalBytes && x.itemCount == y.itemCount &&
          x.topLevelNames == y.topLevelNames && x.rootPaths == y.rootPaths && x.errorMessage == y.errorMessage &&
          x.openPath == y.openPath && x.revealPath == y.revealPath &&
          x.mediaImportedToPhotos == y.mediaImportedToPhotos && x.createdAt == y.createdAt &&
          x.createdAt.timeSpec() == y.createdAt.timeSpec())) {
      return false;
    }
  }
  return true;
}

// ------------------------------------------------------------ list operations

const RecentTransferResult* findSession(const RecentResults& list, const QString& sessionId) {
  // The pointer refers to an element of the caller's list and is valid only while that list exists
  // unchanged. The first match wins, and an unknown session gives null.
  for (const RecentTransferResult& e : list) {
    if (e.sessionId == sessionId) return &e;
  }
  return nullptr;
}

// An unknown session gives an equal copy, so callers need not check first.
RecentResults withoutSession(const RecentResults& list, const QString& sessionId) {
  RecentResults out;
  out.reserve(list.size());
  for (const RecentTransferResult& e : list) {
    if (e.sessionId != sessionId) out.append(e);
  }
  return out;
}

RecentResults withoutDirection(const RecentResults& list, const Direction& direction) {
  RecentResults out;
  out.reserve(list.size());
  for (const RecentTransferResult& e : list) {
    if (e.direction != direction) out.append(e);
  }
  return out;
}

RecentResults dismissDevice(const RecentResults& list, const QString& deviceId) {
  RecentResults out;
  out.reserve(list.size());
  for (const RecentTransferResult& e : list) {
    // An entry without a retry device id matches no device. Matching entries stay in the list as
    // history and lose only what a retry would need; their task id and displaced mark remain.
    if (e.retryDeviceId == deviceId && e.canRetry()) {
      RecentTransferResult c = e;
      c.retryPaths.clear();
      c.retryCompletedPaths.clear();
      c.retryAssetIds.clear();
      c.retrySendItems.clear();
      c.retryDeviceId.reset();
      c.retryTargetAddress.reset();
      out.append(std::move(c));
    } else {
      out.append(e);
    }
  }
  return out;
}

std::optional<RecentResults> displaceDevice(const RecentResults& list, const QString& deviceId,
                                            const QString& keepSessionId) {
  // An empty id names no device, yet it could equal a stored empty retry id, so it is turned away
  // before the scan.
  if (deviceId.isEmpty()) return std::nullopt;
  bool changed = false;
  RecentResults out;
  out.reserve(list.size());
  for (const RecentTransferResult& e : list) {
    // Entries already displaced are passed over, so repeating the same call returns none and
    // callers can skip an update. An empty keepSessionId spares no session.
    if (e.retryDeviceId == deviceId && e.canRetry() && !e.displaced &&
        (keepSessionId.isEmpty() || e.sessionId != keepSessionId)) {
      RecentTransferResult c = e;
      c.displaced = true;
      out.append(std::move(c));
      changed = true;
    } else {
      out.append(e);
    }
  }
  if (!changed) return std::nullopt;
  return out;
}

}  // namespace drovel::app
