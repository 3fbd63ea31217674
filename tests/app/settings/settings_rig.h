// The window of the settings end-to-end program and how its cases work
// it: the application root the program entry builds (AppStores and
// DrovelApp, the real QML) with its own drovel-daemon, the makers'
// document server of the online pass, clicks on items found by objectName,
// the daemon's API, and screenshots in both looks and both languages.
#pragma once

#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

#include "app.h"
#include "pages/settings/settings_page_model.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/recorders.h"
#include "testsupport/trusting_network.h"
#include "utils/json.h"

namespace settings_e2e {

using namespace drovel::app;
using namespace drovel::app::testing;

class SettingsRig : public QObject {
 protected:
  std::unique_ptr<FakeDaemonProcess> m_server;  // the makers' host (online)
  std::unique_ptr<TrustingNetworkManager> m_network;
  std::unique_ptr<AppStores> m_stores;
  std::unique_ptr<DrovelApp> m_app;
  QQuickWindow* m_window = nullptr;
  UrlRecorder m_links;
  QString m_shots;
  QString m_root;
  QString m_ns;
  QString m_downloads;
  QString m_downloadUrl;
  QString m_mode;  // "online", "offline" or "cached" (see run.py)
  bool m_online = false;
  bool m_zh = false;  // the language now set

  SettingsPageModel* model() { return m_app->settingsPage(); }
  int port() { return m_stores->daemonManager().port(); }
  QString L(const char* en, const char* zh) const { return QString::fromUtf8(m_zh ? zh : en); }

  QQuickItem* anywhere(const QString& name);
  bool shown(const QString& name);
  QString textOf(const QString& name, QQuickItem* under = nullptr);
  // Scrolls the list the item is in (the settings tab, the about page)
  // so that the item is inside it.
  void reveal(QQuickItem* target);
  void click(const QString& name);
  // The dialog or sheet on top, when it is the one named.
  QObject* topPopup(const QString& name);
  // The popup on top has played its opening transition (until then it
  // is not where the clicks go).
  void waitOpened();
  void closeTopPopup();
  // Every page closed and gone from the screen (a page that leaves
  // takes the clicks until its exit transition has played).
  void popPages();
  void setLanguage(bool zh);
  void grab(const QString& name, const char* look);
  // The screen as it is, in the light and the dark look, in the language now set.
  void shootLooks(const QString& name);
  // A page (shown through bindings, so it follows the language at once)
  // in both languages and both looks; English and light again after.
  void shootAll(const QString& name);
  // A dialog or sheet takes its texts when it opens: it is opened once
  // per language by `open`, pictured in both looks and closed.
  void shootPopup(const QString& name, const std::function<void()>& open);
  std::pair<int, Json> api(const char* method, const QString& path, const Json& body = Json());
  Json daemonConfig();
  qint64 startedAt();
  void openSettingsTab();
  // Starts the window and its daemon in the pass's mode, with the
  // settings stored first; online, also the makers' document server.
  void start();
  // Skips the running function unless this is its pass: a function runs in
  // the pass its name begins with ("offline", "cached"); the others need
  // the local document server (online).
  void skipOutsideItsPass();
  // Closes every dialog, sheet and page a step (maybe a failed one) left,
  // and sets the light look and English again.
  void closeEverything();
  // Stops the daemon and the window; fails on any QML warning seen.
  void stop();
};

}  // namespace settings_e2e
