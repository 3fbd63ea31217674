#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include "app.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

int main(int argc, char* argv[]) {
  drovel::app::DrovelApp::prepareProcess();
  QGuiApplication qapp(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Drovel"));

  // Video backend, notifications, settings and the daemon's side, in this
  // order; none of them stops the start.
  drovel::app::AppStores stores;
  drovel::app::DrovelApp app(stores);
  if (!app.load()) return 1;
  return qapp.exec();
}
