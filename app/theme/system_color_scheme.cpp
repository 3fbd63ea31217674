#include "theme/system_color_scheme.h"

#include <QDBusMessage>
#include <QDBusReply>
#include <QSettings>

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
  return v;
}

}  // namespace

bool SystemColorScheme::portalValuePrefersDark(const QVariant& value) {
  const QVariant v = unwrap(value);
  bool ok = false;
  const uint scheme = v.toUInt(&ok);
  return ok && scheme == 1;
}

SystemColorScheme::SystemColorScheme(QObject* parent) : SystemColorScheme(QDBusConnection::sessionBus(), parent) {}

SystemColorScheme::SystemColorScheme(const QDBusConnection& bus, QObject* parent) : QObject(parent), bus_(bus) {
#ifdef _WIN32
  const QSettings personalize(
      QStringLiteral("HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize"),
      QSettings::NativeFormat);
  prefersDark_ = personalize.value(QStringLiteral("AppsUseLightTheme"), 1).toInt() == 0;
#else
  readPortal();
#endif
}

void SystemColorScheme::readPortal() {
  if (!bus_.isConnected()) return;
  bus_.connect(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
               QString::fromLatin1(kSettingsInterface), QStringLiteral("SettingChanged"), this,
               SLOT(onSettingChanged(QString, QString, QDBusVariant)));

  QDBusMessage call = QDBusMessage::createMethodCall(QString::fromLatin1(kPortalService), QString::fromLatin1(kPortalPath),
                                                     QString::fromLatin1(kSettingsInterface), QStringLiteral("Read"));
  call << QString::fromLatin1(kAppearance) << QString::fromLatin1(kColorScheme);
  const QDBusMessage reply = bus_.call(call, QDBus::Block, kPortalTimeoutMs);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return;
  prefersDark_ = portalValuePrefersDark(reply.arguments().constFirst());
}

void SystemColorScheme::onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value) {
  if (ns != QLatin1String(kAppearance) || key != QLatin1String(kColorScheme)) return;
  set(portalValuePrefersDark(value.variant()));
}

void SystemColorScheme::set(bool dark) {
  if (dark == prefersDark_) return;
  prefersDark_ = dark;
  emit prefersDarkChanged(dark);
}

}  // namespace drovel::app
