#pragma once
// Remembers what the app asked the system to open, in place of a browser or
// mail program: QDesktopServices::setUrlHandler(scheme, &recorder, "open").
#include <QList>
#include <QObject>
#include <QUrl>

namespace drovel::app::testing {

class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public slots:
  void open(const QUrl& url) { opened << url; }
};

}  // namespace drovel::app::testing
