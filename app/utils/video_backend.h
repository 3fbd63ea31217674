#pragma once
// The video-playback backend (libmpv, client API), initialised once at
// program start, after the QGuiApplication exists. A libmpv that cannot be
// created or initialised is logged and only disables the video previews;
// the start goes on.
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
#include <utility>

namespace drovel::app {

class VideoBackend {
 public:
  using Options = QList<std::pair<QByteArray, QByteArray>>;

  static Options baseOptions();

  // Creates a handle with the base options and `extra`, initialises it and
  // releases it again. Never throws.
  static VideoBackend initialize(const Options& extra = {});

  bool available() const { return m_available; }
  QString error() const { return m_error; }

 private:
  bool m_available = false;
  QString m_error;
};

}  // namespace drovel::app
