#pragma once
// What the tests of flows that talk to the daemon and open dialogs share:
// tests/app/fake_daemon.py behind the real bridge (real HTTP, real time),
// preferences and settings in a temporary file, and a Navigator in a real
// window (offscreen for unit tests) whose notes run on a virtual clock.
// Each test builds its own live state and view-models on top.
#include <QTemporaryDir>
#include <memory>

#include "bridge/http_bridge.h"
#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "providers/preference_store.h"
#include "providers/settings_provider.h"
#include "testsupport/fake_daemon_process.h"
#include "testsupport/navigator_window.h"
#include "utils/http_client.h"
#include "utils/scheduler.h"

namespace drovel::app::testing {

struct FakeDaemonRig {
  struct Options {
    // The fake daemon demands the API secret and the bridge sends it.
    bool requireToken = false;
    // A LanguageController on the window's engine, English ("en-US"),
    // which gives the texts their plural forms ("1 file", "2 files").
    bool english = true;
    // The window's height (it is 800 wide).
    int height = 600;
  };

  FakeDaemonRig();
  ~FakeDaemonRig();
  // Starts the fake daemon and loads the window; false when either failed.
  bool start();
  bool start(const Options& options);

  // Replaces the fake daemon's routes and forgets the requests it saw.
  void control(const Json& routes);
  Navigator* navigator() const { return win->navigator.get(); }
  NoteQueue& notes() const { return *win->navigator->notes(); }

  QTemporaryDir dir;
  std::unique_ptr<FakeDaemonProcess> fake;
  VirtualScheduler clock;
  QtScheduler real;
  QtHttpClient http;
  std::unique_ptr<PreferenceStore> prefs;
  std::unique_ptr<SettingsNotifier> settings;
  std::unique_ptr<HttpBridge> bridge;
  std::unique_ptr<NavigatorWindow> win;
  std::unique_ptr<LanguageController> language;
};

}  // namespace drovel::app::testing
