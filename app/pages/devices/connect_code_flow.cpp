#include "pages/devices/connect_code_flow.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>

#include "navigation/navigator.h"
#include "utils/failures.h"
#include "utils/qr_code.h"

namespace drovel::app {

namespace {

const QString kSheet = QStringLiteral("qrc:/Drovel/pages/devices/ConnectCodeSheet.qml");

}  // namespace

ConnectCodeSheetViewModel::ConnectCodeSheetViewModel(DevicesActions::ConnectCodeRequest request, Navigator* navigator,
                                                     QObject* parent)
    : QObject(parent), m_request(std::move(request)), m_navigator(navigator) {
  m_title = QCoreApplication::translate("ConnectCodeSheet", "My Connect Code");
  m_subtitle = QCoreApplication::translate("ConnectCodeSheet", "Let others scan QR code or enter code");
  m_copyLinkText = QCoreApplication::translate("ConnectCodeSheet", "Copy connection link");
  m_connectTitle = QCoreApplication::translate("ConnectCodeSheet", "Connect to device");
  m_hint = QCoreApplication::translate("ConnectCodeSheet", "Scan QR or paste link");
  m_selfText = QCoreApplication::translate("ConnectCodeSheet", "Cannot add your own device");
}

QString ConnectCodeSheetViewModel::qrPayload() const {
  return m_request.ownCode.isEmpty() ? QString() : QStringLiteral("drovel://") + m_request.ownCode;
}

void ConnectCodeSheetViewModel::setHandle(NavHandle* handle) { m_handle = handle; }

QString ConnectCodeSheetViewModel::qrSource(const QColor& colour) const { return qrImageSource(qrPayload(), colour); }

void ConnectCodeSheetViewModel::setLoading(bool on) {
  if (on == m_loading) return;
  m_loading = on;
  emit loadingChanged();
}

void ConnectCodeSheetViewModel::setError(const QString& text) {
  if (text == m_error) return;
  m_error = text;
  emit errorChanged();
}

void ConnectCodeSheetViewModel::submit(const QString& text) {
  const QString code = text.trimmed();
  if (code.isEmpty() || m_loading) return;
  auto resolving = resolve(code);
}

void ConnectCodeSheetViewModel::copyLink() {
  const QString payload = qrPayload();
  if (payload.isEmpty()) return;
  if (QClipboard* clipboard = QGuiApplication::clipboard()) clipboard->setText(payload);
  if (!m_navigator) return;
  m_navigator->clearNotes();
  m_navigator->showNote(m_copyLinkText, kCopiedNoteMs);
}

QCoro::Task<void> ConnectCodeSheetViewModel::resolve(QString code) {
  setLoading(true);
  setError(QString());
  QPointer<ConnectCodeSheetViewModel> self(this);
  QStringList candidates;
  std::exception_ptr failure;
  // A copy in this frame: the sheet (and its request) may be gone before
  // the answer, and a resolver that is itself a coroutine lambda keeps its
  // captures in the callable.
  const std::function<QCoro::Task<QStringList>(QString)> resolver = m_request.resolve;
  try {
    if (resolver) candidates = co_await resolver(code);
  } catch (...) {
    failure = std::current_exception();
  }
  // The sheet was closed meanwhile: nothing to show.
  if (!self) co_return;
  if (failure) {
    // The daemon's answer when the code or link names this device; a
    // time-out, an invalid code or no daemon read as "not found".
    const bool self_ = errorText(failure).contains(QLatin1String("cannot connect to self"));
    setError(self_ ? m_selfText : m_request.notFoundText);
    setLoading(false);
    co_return;
  }
  if (candidates.isEmpty()) {
    setError(m_request.notFoundText);
    setLoading(false);
    co_return;
  }
  // Only the first candidate counts; the daemon has already trusted the
  // device it found.
  std::function<void()> connected = m_request.onConnected;
  QPointer<Navigator> navigator = m_navigator;
  if (m_handle) m_handle->close();
  if (connected && navigator)
    QMetaObject::invokeMethod(
        navigator, [connected] { connected(); }, Qt::QueuedConnection);
}

NavHandle* connectByCode(Navigator& navigator, const DevicesActions::ConnectCodeRequest& request) {
  auto* sheet = new ConnectCodeSheetViewModel(request, &navigator);
  NavHandle* handle = navigator.openSheet(kSheet, {{QStringLiteral("sheet"), QVariant::fromValue(sheet)}});
  if (!handle || !handle->item()) {
    delete sheet;
    return nullptr;
  }
  sheet->setParent(handle->item());
  sheet->setHandle(handle);
  return handle;
}

}  // namespace drovel::app
