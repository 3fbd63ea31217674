#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include "app.h"
#include "build_info.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

int main(int argc, char* argv[]) {
  drovel::app::DrovelApp::prepareProcess();
  QGuiApplication qapp(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Drovel"));
  // The running version (the update check compares it), as in the Windows
  // version resource.
  QGuiApplication::setApplicationVersion(QString::fromLatin1(drovel::app::build_info::kVersion));

  // Video backend, notifications, settings and the daemon's side, in this
  // order; none of them stops the start.
  drovel::app::AppStores stores;
  drovel::app::DrovelApp app(stores);
  if (!app.load()) return 1;
  return qapp.exec();
}
