#pragma once
// What tests of dialogs and sheets share: a window that hosts a Navigator
// (give it the "navigator" initial property), and a history storage that
// keeps nothing.
#include <QByteArray>

#include "providers/history_file.h"

namespace drovel::app::testing {

inline const QByteArray kNavigatorWindow = R"(
  import QtQuick
  import QtQuick.Controls.Material
  import Drovel
  ApplicationWindow {
      required property Navigator navigator
      width: 900; height: 700; visible: true
      NavigatorHost { anchors.fill: parent; navigator: parent.ApplicationWindow.window.navigator }
  })";

class NoHistory : public HistoryStorage {
 public:
  void save(const RecentResults&) override {}
  QCoro::Task<std::optional<RecentResults>> load(QString, QDateTime) override { co_return std::nullopt; }
};

}  // namespace drovel::app::testing
