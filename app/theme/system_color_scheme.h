#pragma once

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <memory>

class QAbstractNativeEventFilter;

namespace drovel::app {

// The desktop's light/dark preference. Qt 6.4 has no API for it, so on Linux
// it is read from the desktop portal ("color-scheme" of
// org.freedesktop.appearance through org.freedesktop.portal.Settings) and
// followed through the portal's SettingChanged signal; on Windows it is the
// "AppsUseLightTheme" value of the user's personalisation settings, read
// again when Windows announces a changed colour setting. Without
// a portal or a stored preference the desktop counts as light.
class SystemColorScheme : public QObject {
  Q_OBJECT

 public:
  // Reads the preference once from `bus` (the session bus in the program;
  // a private bus in tests) and subscribes to its changes.
  explicit SystemColorScheme(const QDBusConnection& bus, QObject* parent = nullptr);
  explicit SystemColorScheme(QObject* parent = nullptr);
  ~SystemColorScheme() override;

  bool prefersDark() const { return prefersDark_; }

  // The portal's "color-scheme" value: 1 prefers dark, 2 prefers light,
  // 0 has no preference. Values may arrive wrapped in one or two variants.
  static bool portalValuePrefersDark(const QVariant& value);

 signals:
  void prefersDarkChanged(bool dark);

 private slots:
  void onSettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  void set(bool dark);
  void readPortal();

  QDBusConnection bus_;
  bool prefersDark_ = false;
  // Windows: follows the WM_SETTINGCHANGE that a new personalisation
  // setting broadcasts to every window.
  std::unique_ptr<QAbstractNativeEventFilter> settingChanges_;
};

}  // namespace drovel::app
