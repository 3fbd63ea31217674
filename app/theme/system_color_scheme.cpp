/*
 * Keeps one flag, `prefersDark_`, in step with the desktop's light/dark setting. On Windows it
 * comes from the registry, and a native event filter reads it again on each colour broadcast.
 * Elsewhere `readPortal()` subscribes to the portal's signal and then asks for the current value
 * with a blocking call. The constructor writes the flag directly, while later changes go through
 * `set()`, which emits `prefersDarkChanged` only when the value differs.
 */
#include "theme/system_color_scheme.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusReply>
#include <QSettings>

#ifdef _WIN32
#include <windows.h>

#include <cwchar>
#include <functional>
#endif

namespace drovel::app {

namespace {

constexpr auto kPortalService = "org.freedesktop.portal.Desktop";
constexpr auto kPortalPath = "/org/freedesktop/portal/desktop";
constexpr auto kSettingsInterface = "org.freedesktop.portal.Settings";
constexpr auto kAppearance = "org.freedesktop.appearance";
constexpr auto kColorScheme = "color-scheme";

// A desktop without a portal must not hold up the first frame.
constexpr int kPortalTimeoutMs = 1000;

QVariant unwrap(QVariant v) {
  // Read answers "v" holding another "v"; ReadOne and SettingChanged hold one.
  for (int depth = 0; depth < 4 && v.userType() == qMetaTypeId<QDBusVariant>(); ++depth)
    v = v.value<QDBusVariant>().variant();
  // Still a QDBusVariant if the nesting was deeper than four; the number conversion that follows
  // then fails and the value counts as light.
  return v;
}

#ifdef _WIN32

bool registryPrefersDark() {
  const QSettings personalize(
      QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
      QSettings::NativeFormat);
  // A missing value falls back to 1, so a user without the setting gets light; only a stored 0
  // means dark.
  return personalize.value(QStringLiteral("AppsUseLightTheme"), 1).toInt() == 0;
}

// Windows broadcasts WM_SETTINGCHANGE with "ImmersiveColorSet" to every
// top-level window when the light/dark setting changes.
class SettingChangeFilter : public QAbstractNativeEventFilter {
 public:
  explicit SettingChangeFilter(std::function<void()> changed) : changed_(std::move(changed)) {}

  bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override {
    if (type != "windows_generic_MSG") return false;
    const auto* msg = static_cast<const MSG*>(message);
    // Many WM_SETTINGCHANGE messages carry no text, so lParam is tested for null before it is read
    // as a string.
    if (msg->message == WM_SETTINGCHANGE && msg->lParam != 0 &&
        std::wcscmp(reinterpret_cast<const wchar_t*>(msg->lParam), L"ImmersiveColorSet") == 0) {
      changed_();
    }
    // False lets the message travel on to Qt and the other filters, even after it was acted on.
    return false;
  }

 private:
  std::function<void()> changed_;
};

#endif

}  // namespace

bool SystemColorScheme::portalValuePrefersDark(const QVariant& value) {
  const QVariant v = unwrap(value);
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  // `ok` separates a real number from text or an empty variant, which convert to 0. With 1 the
  // answer is dark; 0, 2 and unknown numbers all give light.
  return ok && scheme == 1;
}

SystemColorScheme::SystemColorScheme(QObject* parent) : SystemColorScheme(QDBusConnection::sessionBus(), parent) {}

SystemColorScheme::SystemColorScheme(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
#ifdef _WIN32
  prefersDark_ = registryPrefersDark();
  if (auto* app = QCoreApplication::instance()) {
    // The lambda holds `this`, so the filter must not outlive this object; the destructor takes it
    // out.
    settingChanges_ = std::make_unique<SettingChangeFilter>([this] { set(registryPrefersDark()); });
    app->installNativeEventFilter(settingChanges_.get());
  }
#else
  readPortal();
#endif
}

SystemColorScheme::~SystemColorScheme() {
  if (settingChanges_ && QCoreApplication::instance())
    QCoreApplication::instance()->removeNativeEventFilter(settingChanges_.get());
}

void SystemColorScheme::readPortal() {
  if (!bus_.isConnected()) return;
  // Subscribed before the read, so a change that falls between the two steps is still reported
  // once the event loop runs.
  bus_.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
               QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
               SLOT(onSettingChanged(QString, QString, QDBusVariant)));

  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                                     QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
  call << QString::fromLatin1(kAppearance) << QString::fromLatin1(kColorScheme);
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kPortalTimeoutMs);
  // An error, a timeout or an empty answer leaves the flag at its initial false, which is light.
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
  prefersDark_ = portalValuePrefersDark(reply.arguments().constFirst());
}

void SystemColorScheme::onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  // The signal covers all portal settings, so both namespace and key have to match.
  if (ns != QLatin1String(kAppearance) || key != QLatin1String(kColorScheme)) return;
  set(portalValuePrefersDark(value.variant()));
}

void SystemColorScheme::set(bool dark) {
  if (dark == prefersDark_) return;
  // Stored before the signal, so a slot that calls `prefersDark()` already sees the new value.
  prefersDark_ = dark;
  emit prefersDarkChanged(dark);
}

}  // namespace drovel::app
