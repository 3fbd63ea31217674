/*
 * Turns a peer, its snapshot, the texts and the time of the build into the finished view, keeping
 * no state between calls. deviceCardView first settles a few flags (offline, disconnected, a
 * running transfer) and then fills the view block by block, asking the smaller functions for the
 * label, hint, glyph and tone. Running progress and a failed send exclude each other, so at most
 * one of those two blocks is shown. markPresenceUnknown works on a view that is already built and
 * has to run after deviceCardView.
 */
#include "pages/devices/device_card.h"

#include "theme/tone.h"
#include "utils/byte_format.h"

namespace drovel::app {

namespace {

// A missing session becomes the default SessionState, so callers can compare without testing the
// optional. This relies on the default being neither Scanning nor AwaitingConfirm, or progress
// without a session would read as one of these.
SessionState stateOf(const std::optional<Session>& session) { return session ? session->state : SessionState(); }

}  // namespace

// Every call looks all the texts up again, so the result belongs to the language active at that
// moment, and a copy held across a language switch keeps the old texts. The context and the
// English strings are the lookup keys: changing one here without the translation file makes
// translate() return the English text.
DeviceCardTexts DeviceCardTexts::current() {
  DeviceCardTexts t;
  t.unknownDevice = QCoreApplication::translate("DeviceCard", "Unknown Device");
  t.trustedOffline = QCoreApplication::translate(
      "DeviceCard", "Trusted device offline. Please ensure Drovel is open or rescan to reconnect");
  t.connectionLost = QCoreApplication::translate("DeviceCard", "Connection lost");
  t.transferFailed = QCoreApplication::translate("DeviceCard", "Transfer Failed");
  t.retry = QCoreApplication::translate("DeviceCard", "Retry");
  t.dismiss = QCoreApplication::translate("DeviceCard", "Dismiss");
  t.viewDetails = QCoreApplication::translate("DeviceCard", "View details");
  t.resume = QCoreApplication::translate("DeviceCard", "Resume");
  t.pause = QCoreApplication::translate("DeviceCard", "Pause");
  t.cancel = QCoreApplication::translate("DeviceCard", "Cancel");
  t.selectFiles = QCoreApplication::translate("DeviceCard", "Select Files");
  t.sendText = QCoreApplication::translate("DeviceCard", "Send Text");
  t.removeTrust = QCoreApplication::translate("DeviceCard", "Remove trust");
  t.trustDevice = QCoreApplication::translate("DeviceCard", "Trust this device");
  t.transferring = QCoreApplication::translate("DeviceCard", "Transferring");
  t.receiving = QCoreApplication::translate("DeviceCard", "Receiving");
  t.finalizing = QCoreApplication::translate("DeviceCard", "Finalizing");
  t.verifying = QCoreApplication::translate("DeviceCard", "Verifying");
  t.waitingForConfirmation = QCoreApplication::translate("DeviceCard", "Waiting for confirmation");
  t.waitingForPeer = QCoreApplication::translate("DeviceCard", "Waiting for peer confirmation");
  t.scanning = QCoreApplication::translate("DeviceCard", "Scanning");
  // The placeholder stays in the text until progressLabel fills it with arg(), so a translation
  // may put the amount elsewhere, as the Chinese one does by placing it last.
  t.discovered = QCoreApplication::translate("DeviceCard", "%1 discovered");
  t.hintBatch = QCoreApplication::translate(
      "DeviceCard",
      "The current batch is finished. Preparing the next batch of files now. Short pauses are expected.");
  t.hintScanning =
      QCoreApplication::translate("DeviceCard", "Still scanning remaining files. Current discovered total: %1.");
  t.hintSmallFiles = QCoreApplication::translate(
      "DeviceCard", "Many small files are being transferred. This usually runs slower than a few large files.");
  t.hintThroughput = QCoreApplication::translate(
      "DeviceCard",
      "Current throughput is low. Move closer to the router, prefer 5 GHz/6 GHz, keep both devices on the same "
      "router/band, and pause other downloads or streaming if possible.");
  t.peerDeclined = QCoreApplication::translate("DeviceCard", "Peer declined the transfer");
  t.peerNoConfirm = QCoreApplication::translate("DeviceCard", "Peer didn't confirm within 60 seconds");
  return t;
}

// The search runs on a lower-cased copy, so the two phrases have to be written in lower case here.
// They may stand anywhere in the message, for example after "send request rejected: ".
QString localizeTransferFailure(const QString& message, const DeviceCardTexts& texts) {
  const QString lower = message.toLower();
  if (lower.contains(QLatin1String("declined by user"))) return texts.peerDeclined;
  if (lower.contains(QLatin1String("peer did not confirm within"))) return texts.peerNoConfirm;
  return message;
}

// The first rule that applies wins, so the order of the checks is the priority of the hints.
std::optional<QString> transferHint(const std::optional<TransferProgress>& progress,
                                    const QList<TransferProgress>& fileItems, const DeviceCardTexts& texts) {
  if (!progress || progress->totalBytes <= 0) return std::nullopt;
  const TransferProgress& p = *progress;
  // Counts that are still 0 also pass as a single item, which keeps the batch and scanning hints
  // away until at least two files or a folder are known.
  const bool single = p.fileCount <= 1 && p.dirCount == 0;
  // This has to come before the scanning hint, whose condition also holds here. With 5 files and
  // the scan still open, 2000 of 2000 bytes gives the batch hint and 10 of 2000 the scanning one.
  if (!p.scanComplete && !single && p.sentBytes >= p.totalBytes) return texts.hintBatch;
  if ((!p.scanComplete || p.totalGrowing) && !single) return texts.hintScanning.arg(formatBytes(p.totalBytes));
  qsizetype running = 0;
  qsizetype sized = 0;
  double sizedBytes = 0;
  for (const TransferProgress& item : fileItems) {
    // Only items in FileProgress count as running, while an item of any event counts as sized once
    // its total is known, so completed files still weigh in the mean.
    if (item.eventType == EventType::FileProgress) ++running;
    if (item.totalBytes > 0) {
      ++sized;
      sizedBytes += static_cast<double>(item.totalBytes);
    }
  }
  if (running >= 20) return texts.hintSmallFiles;
  // The count is tested first, so the division never sees zero. A mean of exactly 128,000 bytes
  // gives no hint, 127,999 does.
  if (sized >= 30 && sizedBytes / static_cast<double>(sized) < 128000.0) return texts.hintSmallFiles;
  // A speed of 0 does not count as low and gives no hint.
  if (p.speedBytesPerSec > 0 && p.speedBytesPerSec < 5000000.0) return texts.hintThroughput;
  return std::nullopt;
}

namespace {
// Qt's plural forms take an int.
int countOf(qint64 n) { return n > INT_MAX ? INT_MAX : int(n); }
}  // namespace

// %n both prints the number and picks the plural form. A count above INT_MAX is shown as INT_MAX
// rather than wrapping to a negative number.
QString fileCountText(qint64 n) {
  return QCoreApplication::translate("DeviceCard", "%n file(s)", nullptr, countOf(n));
}

QString folderCountText(qint64 n) {
  return QCoreApplication::translate("DeviceCard", "%n folder(s)", nullptr, countOf(n));
}

// The event type is asked first, then the session's state, then the byte counts; an earlier answer
// hides the later ones.
QString progressLabel(const std::optional<TransferProgress>& progress, const std::optional<Session>& activeSession,
                      const DeviceCardTexts& texts) {
  if (!progress) return texts.transferring;
  const TransferProgress& p = *progress;
  if (p.eventType == EventType::SessionFinalizing) return texts.finalizing;
  if (p.eventType == EventType::SessionHashing) return texts.verifying;
  if (p.eventType == EventType::SessionWaitingAck) return texts.waitingForConfirmation;
  const QString base = p.direction == Direction::Receive ? texts.receiving : texts.transferring;
  const SessionState state = stateOf(activeSession);
  // In a scanning session sentBytes is printed as the amount discovered so far. With 1500 bytes, 2
  // files and 1 folder the label is "Scanning 1.5 KB discovered • 2 files / 1 folder".
  if (state == SessionState::Scanning) {
    QStringList parts;
    if (p.fileCount > 0) parts << fileCountText(p.fileCount);
    if (p.dirCount > 0) parts << folderCountText(p.dirCount);
    const QString counts = parts.isEmpty() ? QString() : QStringLiteral(" • ") + parts.join(QStringLiteral(" / "));
    if (p.sentBytes < 1) return texts.scanning + counts;
    return texts.scanning + u' ' + texts.discovered.arg(formatBytes(p.sentBytes)) + counts;
  }
  if (state == SessionState::AwaitingConfirm) return texts.waitingForPeer;
  if (p.totalBytes < 1) return base;
  // Everything known has been sent but the scan goes on: "2.0 KB / 2.0 KB" would look finished, so
  // only the discovered total is shown.
  if (!(p.speedBytesPerSec > 0) && p.sentBytes >= p.totalBytes && !p.scanComplete &&
      state == SessionState::Transferring)
    return base + u' ' + texts.discovered.arg(formatBytes(p.totalBytes));
  // The speed stays whole when the label wraps on a narrow window: it may
  // go to the next line, but never "5.4" on one and "MB/s" on the other.
  const QString speed = p.speedBytesPerSec > 0 ? QStringLiteral(" •\u00A0") +
                                                     formatBytesPerSecond(p.speedBytesPerSec).replace(u' ', u'\u00A0')
                                               : QString();
  const bool single = p.fileCount <= 1 && p.dirCount == 0;
  // Only a total that will not grow by further scanning is shown as a plain pair. With 3 files and
  // the scan open, 1500 of 3000 bytes reads "1.5 KB / 3.0 KB discovered" instead.
  if (p.scanComplete || single) return base + u' ' + formatByteProgressPair(p.sentBytes, p.totalBytes) + speed;
  return base + u' ' + formatBytes(p.sentBytes) + QStringLiteral(" / ") +
         texts.discovered.arg(formatBytes(p.totalBytes)) + speed;
}

// The session's state or the event alone is enough. A missing size is not looked at here;
// deviceCardView adds that case through progressValue.
bool shouldShowIndeterminateProgress(const std::optional<TransferProgress>& progress,
                                     const std::optional<Session>& activeSession) {
  if (!progress) return true;
  if (stateOf(activeSession).isOneOf({SessionState::Scanning, SessionState::AwaitingConfirm})) return true;
  return progress->eventType.isOneOf({EventType::SessionFinalizing, EventType::SessionHashing,
                                      EventType::SessionWaitingAck, EventType::SessionAwaitingConfirm});
}

std::optional<double> progressValue(const std::optional<TransferProgress>& progress) {
  if (!progress || progress->totalBytes < 1) return std::nullopt;
  return progress->progress();
}

// The action is the state the session is being moved to, so Transferring reads as "Resume".
QString loadingTooltip(const std::optional<SessionState>& action, const DeviceCardTexts& texts) {
  switch (action.value_or(SessionState()).value()) {
    case SessionState::Paused:
      return texts.pause;
    case SessionState::Transferring:
      return texts.resume;
    case SessionState::Cancelled:
      return texts.cancel;
    default:
      return texts.transferring;
  }
}

// The first match wins, so the order matters: "Linux; Android 14" has to meet the Android test
// before the Linux one.
QString platformGlyph(const QString& platform) {
  const QString p = platform.toLower();
  if (p.contains(QLatin1String("ios")) || p.contains(QLatin1String("iphone"))) return QStringLiteral("phone_iphone");
  if (p.contains(QLatin1String("android"))) return QStringLiteral("phone_android");
  if (p.contains(QLatin1String("mac")) || p.contains(QLatin1String("darwin"))) return QStringLiteral("laptop");
  if (p.contains(QLatin1String("windows"))) return QStringLiteral("desktop_windows");
  if (p.contains(QLatin1String("linux"))) return QStringLiteral("computer");
  return QStringLiteral("devices");
}

QString statusDotTone(const Device& device, bool connectionLost, const QDateTime& now) {
  // This comes before the time checks, so a peer marked offline is neutral even if it was seen a
  // moment ago.
  if (connectionLost || device.status == QLatin1String("offline")) return tone::kNeutral;
  if (device.isOnline(now)) return tone::kOnline;
  if (device.isRecent(now)) return tone::kRecent;
  return tone::kNeutral;
}

DeviceCardView deviceCardView(const Device& device, const DeviceCardSnapshot& snapshot, const DeviceCardTexts& texts,
                              const QDateTime& now) {
  const DeviceCardBinding& b = snapshot.binding;
  const bool offline = device.status == QLatin1String("offline");
  const bool disconnected = device.status == QLatin1String("disconnected");
  const bool trustedOffline = device.trusted && offline;
  // Only the progress decides this; a session without progress does not open the progress block.
  const bool active = b.progress && b.progress->isActive();
  // An offline peer counts as lost only when it is trusted. An untrusted one keeps its action row.
  const bool connectionLost = disconnected || trustedOffline;

  DeviceCardView v;
  v.key = device.key();
  v.showActions = !disconnected && !trustedOffline;
  v.tappable = !active && trustedOffline;
  v.canLongPress = true;

  // header
  v.platformGlyph = platformGlyph(device.platform);
  v.name = device.deviceName.isEmpty() ? texts.unknownDevice : device.deviceName;
  v.dotTone = statusDotTone(device, connectionLost, now);
  if (!device.ip.isEmpty()) {
    v.showAddress = true;
    // The mark stands in for the trust toggle, which is shown with the action row, so trust never
    // appears twice.
    v.showVerifiedMark = device.trusted && !v.showActions;
    if (v.showVerifiedMark) v.verifiedMarkTone = offline ? tone::kNeutral : tone::kOnline;
    v.address = peerAddress(device.ip, device.port);
    if (!device.platform.isEmpty() && device.platform.toLower() != QLatin1String("unknown"))
      v.address += QStringLiteral(" • ") + device.platform;
  }
  if (trustedOffline) {
    v.showOfflineText = true;
    v.offlineText = texts.trustedOffline;
  }
  v.showChevron = !v.showActions && v.tappable;

  // the information row
  if (auto hint = transferHint(b.progress, snapshot.fileItems, texts)) v.hintText = *hint;
  // The amount already sent in the failed try replaces a hint set just above, but only while
  // nothing runs.
  if (!active && snapshot.hasPendingRetry && !snapshot.retryProgressHint.isEmpty())
    v.hintText = texts.transferring + u' ' + snapshot.retryProgressHint;

  // failure block
  if (snapshot.hasPendingRetry && !active) {
    v.showFailure = true;
    // Set only inside this block, so the view's flag stays false for a lost peer without a failed
    // send.
    v.connectionLost = connectionLost;
    v.failureGlyph = connectionLost ? QStringLiteral("link_off") : QStringLiteral("error");
    v.failureTitle = connectionLost ? texts.connectionLost : texts.transferFailed;
    if (!snapshot.failedMessage.isEmpty()) v.failureMessage = localizeTransferFailure(snapshot.failedMessage, texts);
    v.showRetryBar = snapshot.retryProgressRatio > 0;
    v.retryRatio = v.showRetryBar ? snapshot.retryProgressRatio : 0.0;
    v.retryText = texts.retry;
    v.dismissText = texts.dismiss;
  }

  // progress block
  if (active) {
    v.showProgress = true;
    v.progressLabel = progressLabel(b.progress, b.activeSession, texts);
    v.showViewDetails = b.detailSessionId.has_value();
    if (v.showViewDetails) v.viewDetailsText = texts.viewDetails;
    if (b.activeSession) {
      v.showSessionControls = true;
      // While one of these actions is pending the view gets a tooltip in place of the pause or
      // resume text; the cancel text is set either way.
      v.controlLoading = b.sessionActionLoading.value_or(SessionState())
                             .isOneOf({SessionState::Paused, SessionState::Transferring, SessionState::Cancelled});
      if (v.controlLoading) {
        v.loadingTooltip = loadingTooltip(b.sessionActionLoading, texts);
      } else {
        v.controlResumes = b.activeSession->isPaused();
        v.controlText = v.controlResumes ? texts.resume : texts.pause;
      }
      v.cancelText = texts.cancel;
    }
    const std::optional<double> value = progressValue(b.progress);
    // A missing value forces the indeterminate bar, so the next line reads the optional only when
    // it holds a number.
    v.indeterminate = shouldShowIndeterminateProgress(b.progress, b.activeSession) || !value;
    v.progressValue = v.indeterminate ? 0.0 : *value;
  }

  // action row
  if (v.showActions) {
    v.selectFilesText = texts.selectFiles;
    v.sendTextText = texts.sendText;
    v.showTrustToggle = true;
    // Filled only with the action row: a trusted peer that is offline has false here and shows its
    // trust through the verified mark.
    v.trusted = device.trusted;
    v.trustTooltip = device.trusted ? texts.removeTrust : texts.trustDevice;
    v.trustTone = device.trusted ? tone::kOnline : tone::kNeutral;
  }

  // multi-select form
  v.selectName = device.deviceName.isEmpty() ? device.ip : device.deviceName;
  if (!device.ip.isEmpty()) v.selectAddress = peerAddress(device.ip, device.port);
  v.offline = offline;
  return v;
}

// Only the two tones change; texts, actions and blocks stay as built. The mark's tone is left
// empty when no mark is shown.
void markPresenceUnknown(DeviceCardView& view) {
  view.dotTone = tone::kNeutral;
  if (view.showVerifiedMark) view.verifiedMarkTone = tone::kNeutral;
}

}  // namespace drovel::app
