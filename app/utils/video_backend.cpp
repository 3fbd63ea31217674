#include "utils/video_backend.h"

#include <QtGlobal>
#include <clocale>
#include <mpv/client.h>

namespace drovel::app {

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

VideoBackend VideoBackend::initialize(const Options& extra) {
  VideoBackend b;
  std::setlocale(LC_NUMERIC, "C");
  mpv_handle* h = mpv_create();
  if (!h) {
    b.m_error = QStringLiteral("libmpv could not create a player");
  } else {
    Options options = baseOptions();
    options += extra;
    for (const auto& [name, value] : options) {
      const int rc = mpv_set_option_string(h, name.constData(), value.constData());
      if (rc < 0) {
        b.m_error = QStringLiteral("libmpv option %1=%2: %3")
                        .arg(QString::fromUtf8(name), QString::fromUtf8(value), QString::fromUtf8(mpv_error_string(rc)));
        break;
      }
    }
    if (b.m_error.isEmpty()) {
      const int rc = mpv_initialize(h);
      if (rc < 0) b.m_error = QStringLiteral("libmpv initialise: ") + QString::fromUtf8(mpv_error_string(rc));
    }
    mpv_terminate_destroy(h);
  }
  b.m_available = b.m_error.isEmpty();
  if (!b.m_available) qWarning("video previews disabled: %s", qPrintable(b.m_error));
  return b;
}

}  // namespace drovel::app
