#include <QGuiApplication>
#include <QtQml/qqmlextensionplugin.h>

#include "app.h"

Q_IMPORT_QML_PLUGIN(DrovelPlugin)

int main(int argc, char* argv[]) {
  drovel::app::DrovelApp::prepareProcess();
  QGuiApplication qapp(argc, argv);
  QGuiApplication::setApplicationName(QStringLiteral("Drovel"));

  drovel::app::DrovelApp app;
  if (!app.load()) return 1;
  return qapp.exec();
}
