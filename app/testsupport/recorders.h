#pragma once
// Stand-ins that record what the app hands to the platform: the
// keep-awake calls and the links given to the system's URL handler.
#include <QList>
#include <QObject>
#include <QStringList>
#include <QUrl>

#include "utils/power_manager.h"

namespace drovel::app::testing {

// Notes "prevent" and "allow", in order, into a list the test keeps.
class RecordingKeepAwake : public KeepAwakeBackend {
 public:
  explicit RecordingKeepAwake(QStringList* calls) : m_calls(calls) {}
  void preventSleep() override { *m_calls << "prevent"; }
  void allowSleep() override { *m_calls << "allow"; }

 private:
  QStringList* m_calls;
};

// Receives the links that QDesktopServices hands to the schemes it is
// registered for (QDesktopServices::setUrlHandler(scheme, recorder, "open")).
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

}  // namespace drovel::app::testing
