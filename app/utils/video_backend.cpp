/*
 * Finds out once whether libmpv can be used, and keeps its functions if so. The library is loaded
 * and its functions are resolved into a table, the API version is checked, and a trial handle is
 * created, configured, initialised and destroyed. Each step that fails writes to the same error
 * string, and an empty string at the end is what makes the backend available.
 */
#include "utils/video_backend.h"

#include <QLibrary>
#include <QtGlobal>
#include <clocale>
#include <type_traits>

namespace drovel::app {

namespace {

// Loads the library and resolves every function of MpvClient; null with
// `error` set when the library is missing, lacks one of them or speaks
// another major version of the client API than the headers describe.
std::shared_ptr<const MpvClient> loadClient(const QString& libraryName, QString* error) {
  // The library stays loaded for the life of the process (a QLibrary
  // unloads only when asked to), so the resolved pointers stay valid.
  QLibrary library(libraryName, VideoBackend::kLibraryVersion);
  if (!library.load()) {
    *error = QStringLiteral("libmpv could not be loaded: ") + library.errorString();
    return nullptr;
  }
  auto client = std::make_shared<MpvClient>();
  bool complete = true;
  auto resolve = [&](auto& fn, const char* symbol) {
    // decltype(fn) is a reference here, so the reference is stripped to get the function pointer
    // type that the untyped symbol is cast to.
    fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(library.resolve(symbol));
    // Only the first missing symbol is reported; later failures do not overwrite the message.
    if (!fn && complete) {
      complete = false;
      *error = QStringLiteral("libmpv lacks %1").arg(QLatin1String(symbol));
    }
  };
  resolve(client->clientApiVersion, "mpv_client_api_version");
  resolve(client->errorString, "mpv_error_string");
  resolve(client->create, "mpv_create");
  resolve(client->setOptionString, "mpv_set_option_string");
  resolve(client->initialize, "mpv_initialize");
  resolve(client->terminateDestroy, "mpv_terminate_destroy");
  resolve(client->setWakeupCallback, "mpv_set_wakeup_callback");
  resolve(client->waitEvent, "mpv_wait_event");
  resolve(client->observeProperty, "mpv_observe_property");
  resolve(client->getProperty, "mpv_get_property");
  resolve(client->command, "mpv_command");
  resolve(client->commandAsync, "mpv_command_async");
  resolve(client->setPropertyAsync, "mpv_set_property_async");
  resolve(client->renderCreate, "mpv_render_context_create");
  resolve(client->renderSetUpdateCallback, "mpv_render_context_set_update_callback");
  resolve(client->renderUpdate, "mpv_render_context_update");
  resolve(client->render, "mpv_render_context_render");
  resolve(client->renderFree, "mpv_render_context_free");
  // This must come before the version check, which already calls through one of the resolved
  // pointers.
  if (!complete) return nullptr;
  const unsigned long version = client->clientApiVersion();
  // The major version sits in the upper 16 bits, so 0x00020001 is 2.1. A different minor version
  // passes.
  if ((version >> 16) != (MPV_CLIENT_API_VERSION >> 16)) {
    *error = QStringLiteral("libmpv client API %1.%2, the app needs %3.x")
                 .arg(version >> 16)
                 .arg(version & 0xffff)
                 .arg(MPV_CLIENT_API_VERSION >> 16);
    return nullptr;
  }
  return client;
}

}  // namespace

VideoBackend::Options VideoBackend::baseOptions() {
  return {
      {"config", "no"},
      {"load-scripts", "no"},
      {"ytdl", "no"},
      {"terminal", "no"},
      {"osc", "no"},
      {"input-default-bindings", "no"},
      {"input-vo-keyboard", "no"},
  };
}

QString VideoBackend::defaultLibraryName() {
#ifdef Q_OS_WIN
  // The major version is part of the name here because QLibrary ignores its version argument on
  // Windows.
  return QStringLiteral("libmpv-2");
#else
  return QStringLiteral("mpv");
#endif
}

VideoBackend VideoBackend::initialize(const Options& extra, const QString& libraryName) {
  VideoBackend b;
  // A null client always comes with an error text, so the check for an empty error below also
  // guarantees that the function table exists.
  b.m_client = loadClient(libraryName, &b.m_error);
  if (const MpvClient* mpv = b.m_client.get()) {
    // The setting applies to the whole process and stays in force after this function returns; it
    // has to be made before the handle is created.
    std::setlocale(LC_NUMERIC, "C");
    mpv_handle* h = mpv->create();
    if (!h) {
      b.m_error = QStringLiteral("libmpv could not create a player");
    } else {
      // The extra options are applied after the base ones, so an entry of the same name in `extra`
      // replaces the base value.
      Options options = baseOptions();
      options += extra;
      for (const auto& [name, value] : options) {
        const int rc = mpv->setOptionString(h, name.constData(), value.constData());
        // Negative codes are errors. The first one ends the loop, and the error it leaves behind
        // keeps the handle from being initialised.
        if (rc < 0) {
          b.m_error = QStringLiteral("libmpv option %1=%2: %3")
                          .arg(QString::fromUtf8(name), QString::fromUtf8(value),
                               QString::fromUtf8(mpv->errorString(rc)));
          break;
        }
      }
      if (b.m_error.isEmpty()) {
        const int rc = mpv->initialize(h);
        if (rc < 0) b.m_error = QStringLiteral("libmpv initialise: ") + QString::fromUtf8(mpv->errorString(rc));
      }
      // Reached after a rejected option or a failed start as well, so the trial handle is released
      // on every path that created it.
      mpv->terminateDestroy(h);
    }
  }
  // An unavailable backend may still hold a loaded table, for example after a rejected option;
  // client() and sharedClient() check this flag and return null then.
  b.m_available = b.m_error.isEmpty();
  if (!b.m_available) qWarning("video previews disabled: %s", qPrintable(b.m_error));
  return b;
}

}  // namespace drovel::app
