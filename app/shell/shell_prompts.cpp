/*
 * Turns data from a peer or the daemon into the values the shell's dialogs show. The three free
 * functions are rules without state, so they can be tested alone; the prompts' constructors fill
 * texts, rows and link once, and only the trust and busy flags change afterwards. Accepting,
 * declining or confirming sets busy before calling the shell back, so a second press is refused
 * until someone calls setBusy(false).
 */
#include "shell/shell_prompts.h"

#include <QCoreApplication>
#include <QHash>
#include <QRegularExpression>
#include <limits>

#include "pages/devices/device_card.h"
#include "utils/byte_format.h"

namespace drovel::app {

namespace {

// A manifest entry's text field; anything but a string counts as missing.
std::optional<QString> textOf(const Json& entry, const char* key) {
  // A list element may be a bare number or string, which has no keys to look up.
  if (!entry.is_object()) return std::nullopt;
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return std::nullopt;
  return fromStd(it->get<std::string>());
}

// A size a peer sent: only a non-negative integer counts.
qint64 sizeOf(const Json& entry) {
  if (!entry.is_object()) return 0;
  auto it = entry.find("size");
  if (it == entry.end()) return 0;
  // Unsigned is tested first because is_number_integer is also true for unsigned values; read as
  // signed, one above the qint64 maximum would turn negative and count as 0 instead of the
  // maximum.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    return v > std::uint64_t(std::numeric_limits<qint64>::max()) ? std::numeric_limits<qint64>::max() : qint64(v);
  }
  if (it->is_number_integer()) return std::max<qint64>(0, it->get<std::int64_t>());
  return 0;
}

// Needs b >= 0, or the subtraction itself would overflow; sizeOf never returns a negative.
qint64 saturatingAdd(qint64 a, qint64 b) {
  return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

}  // namespace

// ------------------------------------------------------------ the rules

QList<PendingGroup> groupPendingFiles(const QList<Json>& files) {
  QList<PendingGroup> out;
  // Holds an index into out, not a pointer, since appending may move the rows.
  QHash<QString, qsizetype> folders;  // top-level folder -> its row
  for (const Json& entry : files) {
    if (textOf(entry, "kind").value_or(QString()).toLower() == QLatin1String("directory")) continue;
    const std::optional<QString> name = textOf(entry, "name");
    const QString rel = textOf(entry, "relativePath").value_or(QString()).trimmed();
    const qint64 size = sizeOf(entry);
    // The copy serves only to find the folder; a single file's row keeps rel with the separators
    // it was sent with.
    QString normalised = rel;
    normalised.replace(u'\\', u'/');
    const qsizetype slash = normalised.indexOf(u'/');
    // -1 means no folder; 0 means a leading slash, where the folder name would be empty. Both stay
    // single files.
    if (slash <= 0) {
      out.append(PendingGroup{name.value_or(QStringLiteral("unknown")), rel, size, 1, false});
      continue;
    }
    // Only the first segment counts: "b/d/3" and "b/1" both land in "b".
    const QString top = normalised.left(slash);
    auto it = folders.constFind(top);
    if (it == folders.constEnd()) {
      // Taken before the append, so out.size() is the index the new row is about to get.
      folders.insert(top, out.size());
      out.append(PendingGroup{top, top, size, 1, true});
    } else {
      PendingGroup& g = out[*it];
      g.size = saturatingAdd(g.size, size);
      g.count += 1;
    }
  }
  return out;
}

std::optional<QString> certificateMismatchDeviceId(const QString& message) {
  // Matches anywhere in the message, case-sensitively, and needs at least one id character.
  static const QRegularExpression re(QStringLiteral("peer certificate mismatch for device:([A-Za-z0-9_-]+)"));
  const QRegularExpressionMatch m = re.match(message);
  if (!m.hasMatch()) return std::nullopt;
  return m.captured(1);
}

std::optional<QUrl> receivedTextLink(const QString& text) {
  // White space in the Unicode sense: a link ends at a no-break space too.
  static const QRegularExpression re(QStringLiteral("https?://\\S+"), QRegularExpression::UseUnicodePropertiesOption);
  const QRegularExpressionMatch m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  // Strict mode refuses a malformed URL instead of repairing it.
  const QUrl url(m.captured(0), QUrl::StrictMode);
  if (!url.isValid() || url.host().isEmpty()) return std::nullopt;
  // Repeats the scheme rule on the parsed URL, so a looser pattern alone cannot let another scheme
  // through.
  if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")) return std::nullopt;
  return url;
}

// ------------------------------------------------------------ ReceiveConfirmPrompt

ReceiveConfirmPrompt::ReceiveConfirmPrompt(const PendingReceive& pending, Actions actions, QObject* parent)
    : QObject(parent), m_sessionId(pending.sessionId), m_actions(std::move(actions)) {
  m_title = QCoreApplication::translate("ShellReactions", "Incoming Transfer");
  m_heading = fileCountText(pending.fileCount);
  m_deviceName = pending.remoteDeviceName;
  if (pending.totalBytes > 0) m_sizeText = formatBytes(pending.totalBytes);
  for (const PendingGroup& g : groupPendingFiles(pending.files)) {
    QVariantMap row;
    row.insert(QStringLiteral("name"), g.name);
    // A single file's path adds something only when it differs from its name.
    row.insert(QStringLiteral("detail"), !g.isGroup && g.relativePath != g.name ? g.relativePath : QString());
    row.insert(QStringLiteral("sizeText"), formatBytes(g.size));
    row.insert(QStringLiteral("countText"), g.isGroup && g.count > 1
                                                ? fileCountText(g.count)
                                                : QString());
    row.insert(QStringLiteral("isGroup"), g.isGroup);
    m_rows.append(row);
  }
  // This also gates setTrust, not just the row's visibility.
  m_showTrust = !pending.remoteDeviceId.isEmpty();
  m_trustText = QCoreApplication::translate("ShellReactions", "Trust this device");
  m_acceptText = QCoreApplication::translate("ShellReactions", "Accept");
  m_declineText = QCoreApplication::translate("ShellReactions", "Decline");
}

void ReceiveConfirmPrompt::setTrust(bool trust) {
  // Forced to false before the comparison, so a refused choice emits no signal.
  if (!m_showTrust) trust = false;
  if (trust == m_trust) return;
  m_trust = trust;
  emit trustChanged();
}

void ReceiveConfirmPrompt::setBusy(bool busy) {
  if (busy == m_busy) return;
  m_busy = busy;
  emit busyChanged();
}

void ReceiveConfirmPrompt::accept() {
  // A missing callback returns before busy is set; otherwise the dialog would stay disabled with
  // nobody told to close it.
  if (m_busy || !m_actions.accept) return;
  // One answer: the buttons stay disabled until the shell closes the dialog.
  setBusy(true);
  m_actions.accept(m_trust);
}

// Shares the busy flag with accept, so whichever answer comes first blocks the other.
void ReceiveConfirmPrompt::decline() {
  if (m_busy || !m_actions.decline) return;
  setBusy(true);
  m_actions.decline();
}

// ------------------------------------------------------------ IdentityChangedPrompt

IdentityChangedPrompt::IdentityChangedPrompt(QString deviceId, const QString& name, Actions actions, QObject* parent)
    : QObject(parent), m_deviceId(std::move(deviceId)), m_actions(std::move(actions)) {
  m_title = QCoreApplication::translate("ShellReactions", "Device Identity Changed");
  m_text = QCoreApplication::translate(
               "ShellReactions",
               "%1 may have been reinstalled or changed certificates. Confirm to reset the pinned fingerprint.")
               .arg(name);
  m_cancelText = QCoreApplication::translate("ShellReactions", "Cancel");
  m_confirmText = QCoreApplication::translate("ShellReactions", "Confirm");
}

void IdentityChangedPrompt::setBusy(bool busy) {
  if (busy == m_busy) return;
  m_busy = busy;
  emit busyChanged();
}

// Does not look at busy, so cancelling still reaches the shell while a confirmed reset is running.
void IdentityChangedPrompt::cancel() {
  if (m_actions.cancel) m_actions.cancel();
}

void IdentityChangedPrompt::confirm() {
  if (m_busy || !m_actions.confirm) return;
  // The shell clears it when the reset failed and the dialog stays.
  setBusy(true);
  m_actions.confirm();
}

// ------------------------------------------------------------ ReceivedTextView

ReceivedTextView::ReceivedTextView(QString text, Actions actions, QObject* parent)
    : QObject(parent), m_text(std::move(text)), m_link(receivedTextLink(m_text)), m_actions(std::move(actions)) {
  // The link was computed from m_text, as the parameter had already been moved from; this relies
  // on m_text being declared before m_link.
  m_title = QCoreApplication::translate("ShellReactions", "Received Text");
  m_copiedText = QCoreApplication::translate("ShellReactions", "Text copied to clipboard");
  m_copyAllText = QCoreApplication::translate("ShellReactions", "Copy All");
  m_openLinkText = QCoreApplication::translate("ShellReactions", "Open Link");
}

void ReceivedTextView::copyAll() {
  if (m_actions.copyAll) m_actions.copyAll();
}

void ReceivedTextView::openLink() {
  if (m_link && m_actions.openLink) m_actions.openLink(*m_link);
}

}  // namespace drovel::app
