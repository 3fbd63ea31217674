#pragma once
// The video-playback backend (libmpv, client API), initialised once at
// program start, after the QGuiApplication exists.
//
// libmpv is loaded at run time as a shared library (QLibrary), never linked:
// a machine without it, or with one that cannot be created or initialised,
// still runs the app; the failure is logged and only disables the video
// previews. The libmpv headers give the types only; every client function
// the app calls is resolved from the loaded library into MpvClient, and
// code that plays video calls it through there.
//
// Every libmpv handle of the app gets baseOptions() before mpv_initialize:
// no user configuration, no scripts, no youtube-dl, no terminal, no
// on-screen controller, no default key bindings: the app plays local files
// only, and nothing outside it may change what a handle does. libmpv also
// refuses to start unless LC_NUMERIC is "C", which initialize() sets (Qt
// sets the whole locale from the environment).
#include <QByteArray>
#include <QList>
#include <QString>
#include <memory>
#include <mpv/client.h>
#include <mpv/render.h>
#include <utility>

namespace drovel::app {

// The libmpv client functions the app calls, resolved from the library.
struct MpvClient {
  decltype(&::mpv_client_api_version) clientApiVersion = nullptr;
  decltype(&::mpv_error_string) errorString = nullptr;
  decltype(&::mpv_create) create = nullptr;
  decltype(&::mpv_set_option_string) setOptionString = nullptr;
  decltype(&::mpv_initialize) initialize = nullptr;
  decltype(&::mpv_terminate_destroy) terminateDestroy = nullptr;
  // Playing a file (motion/mpv_video_player).
  decltype(&::mpv_set_wakeup_callback) setWakeupCallback = nullptr;
  decltype(&::mpv_wait_event) waitEvent = nullptr;
  decltype(&::mpv_observe_property) observeProperty = nullptr;
  decltype(&::mpv_get_property) getProperty = nullptr;
  decltype(&::mpv_command) command = nullptr;
  decltype(&::mpv_command_async) commandAsync = nullptr;
  decltype(&::mpv_set_property_async) setPropertyAsync = nullptr;
  // Drawing its frames (motion/mpv_video_view).
  decltype(&::mpv_render_context_create) renderCreate = nullptr;
  decltype(&::mpv_render_context_set_update_callback) renderSetUpdateCallback = nullptr;
  decltype(&::mpv_render_context_update) renderUpdate = nullptr;
  decltype(&::mpv_render_context_render) render = nullptr;
  decltype(&::mpv_render_context_free) renderFree = nullptr;
};

class VideoBackend {
 public:
  using Options = QList<std::pair<QByteArray, QByteArray>>;

  static Options baseOptions();

  // The library's name as QLibrary takes it: "mpv" with major version 2
  // (libmpv.so.2) on Linux, "libmpv-2" (libmpv-2.dll) on Windows.
  static QString defaultLibraryName();
  static constexpr int kLibraryVersion = 2;

  // Loads `libraryName`, resolves the client functions, creates a handle
  // with the base options and `extra`, initialises it and releases it
  // again. Never throws; a failure is logged and reported by available()
  // and error().
  static VideoBackend initialize(const Options& extra = {}, const QString& libraryName = defaultLibraryName());

  bool available() const { return m_available; }
  QString error() const { return m_error; }
  // The resolved functions while the backend is available; null otherwise.
  const MpvClient* client() const { return m_available ? m_client.get() : nullptr; }
  // The same, for holders that may outlive this object (a player keeps the
  // functions it calls).
  std::shared_ptr<const MpvClient> sharedClient() const { return m_available ? m_client : nullptr; }

 private:
  bool m_available = false;
  QString m_error;
  std::shared_ptr<const MpvClient> m_client;
};

}  // namespace drovel::app
