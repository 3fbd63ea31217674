#pragma once
// What the end-to-end programs of the window share (tests/app/devices,
// tests/app/receive): the application root the program entry builds
// (AppStores and DrovelApp, the real QML) in a real window on an Xvfb
// display, inside side a of a namespace pair made by tests/app/devices/run.py,
// with the real drovel-daemon started by the window; a second daemon
// ("Beta") in side b that the program starts and stops itself; both
// daemons' APIs (127.0.0.1 of each side); items found by objectName and
// clicked with real mouse events; screenshots in the light and the dark
// look under $DROVEL_SCREENSHOT_DIR. A test class derives from it and
// calls setUpWindow() and tearDownWindow() from its own slots.
#include <QColor>
#include <QDir>
#include <QObject>
#include <QProcess>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <functional>
#include <memory>
#include <utility>

#include "app.h"
#include "utils/json.h"

namespace drovel::app::testing {

class WindowE2E : public QObject {
  Q_OBJECT

 protected:
  // Reads the run's environment, stores the settings `prepare` makes
  // (the daemon is started with the stored ones) and opens the window at
  // 1024 x 760. `shotPrefix` starts every screenshot's file name.
  void setUpWindow(const QString& shotPrefix, const std::function<void(SettingsNotifier&)>& prepare);
  // The daemon opens and reveals with xdg-open: puts a stand-in first on
  // the PATH the window's daemon will inherit, which only notes what it
  // was asked (call before setUpWindow()); opened() reads those lines.
  void installOpenStandIn();
  QStringList opened() const;
  // Stops both daemons, closes the window, fails on any warning of the
  // app's own QML.
  void tearDownWindow();
  // Closes every dialog and sheet a failed step left open.
  void closePopups();
  // And then every page, top first.
  void closePopupsAndPages();

  DrovelApp& app() { return *m_app; }
  AppStores& stores() { return *m_stores; }
  QQuickWindow* window() const { return m_window; }
  int portA() { return m_stores->daemonManager().port(); }
  // The text in the pass's language.
  QString L(const char* en, const char* zh) const { return QString::fromUtf8(m_zh ? zh : en); }
  QString root() const { return m_root; }
  QString work() const { return QDir(m_root).filePath(QStringLiteral("work")); }
  QString downloadsA() const { return QDir(m_root).filePath(QStringLiteral("alpha-downloads")); }
  QString betaDir() const { return QDir(m_root).filePath(QStringLiteral("beta")); }

  QQuickItem* item(const QString& name, QQuickItem* under = nullptr);
  // In the window or its overlay (dialogs, sheets, notes).
  QQuickItem* anywhere(const QString& name);
  bool shown(const QString& name, QQuickItem* under = nullptr);
  void click(QQuickItem* target);
  // Clicks the item once it stands still inside the window (sheets slide
  // in from below).
  void press(QQuickItem* target);
  // The "text" of the item named `name` (under `under`, else anywhere).
  QString text(const QString& name, QQuickItem* under = nullptr);
  // One picture in each look; the look of the pass is restored after.
  void screenshot(const QString& name);

  std::pair<int, Json> apiA(const char* method, const QString& path, const Json& body = Json());
  std::pair<int, Json> apiB(const char* method, const QString& path, const Json& body = Json());

  // Starts Beta in side b with its own folders under betaDir() (kept
  // across restarts), named "Beta", asking before it receives when
  // `receiveConfirm`; learns its port and device id.
  void startBeta(bool receiveConfirm);
  // Ends Beta (SIGTERM, then kill) and waits for it.
  void stopBeta();

  bool m_zh = false;
  // Read when the window was loaded, before its first frame: the page
  // background the theme gave, and the notifications' set-up error.
  QColor m_backgroundAtLoad;
  QString m_notificationErrorAtLoad;
  QString m_nsA, m_nsB, m_ipA, m_ipB;
  int m_portB = 0;
  QByteArray m_tokenB;  // Beta's API secret
  QString m_keyB;

 private:
  std::unique_ptr<AppStores> m_stores;
  std::unique_ptr<DrovelApp> m_app;
  QQuickWindow* m_window = nullptr;
  QString m_shots;
  QString m_shotPrefix;
  QString m_root;
  QProcess m_beta;
};

// A file of `size` random bytes, its folders made.
void writeRandomFile(const QString& path, qsizetype size);

}  // namespace drovel::app::testing
