#pragma once
// The history tab's state and actions, made once by the application root
// and alive as long as the program (leaving the tab keeps the chosen
// direction):
//  - two row models, received and sent (history_list_model.h), fed from
//    the live state's history and the settings' download folder; one
//    "now" per refresh, from the Scheduler's clock;
//  - the probe cache the cards resolve through: path types are forgotten
//    whenever the history or the download folder changes, and folders'
//    modification times are read again at every refresh;
//  - the taps, the actions sheet and Clear History (history_actions.h).
// Texts follow the active language.
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "bridge/bridge.h"
#include "pages/history/history_actions.h"
#include "pages/history/history_list_model.h"
#include "pages/history/history_probe_cache.h"
#include "providers/live_state_store.h"
#include "providers/settings_provider.h"
#include "providers/transfer_history_store.h"
#include "utils/scheduler.h"

namespace drovel::app {

class LanguageController;
class Navigator;

class HistoryViewModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")

  // 0: received, 1: sent.
  Q_PROPERTY(int filter READ filter WRITE setFilter NOTIFY filterChanged)
  Q_PROPERTY(drovel::app::HistoryListModel* received READ received CONSTANT)
  Q_PROPERTY(drovel::app::HistoryListModel* sent READ sent CONSTANT)
  Q_PROPERTY(bool hasEntries READ hasEntries NOTIFY entriesChanged)

 public:
  enum Filter { Received = 0, Sent = 1 };
  Q_ENUM(Filter)

  struct Deps {
    Scheduler& scheduler;
    LiveStateStore& live;
    TransferHistoryStore& history;
    SettingsNotifier& settings;
    DrovelBridge& bridge;
    // The cards' view of the disk (one for the process).
    HistoryProbeCache& cache;
    // What the actions probe: the disk itself.
    FileProbe& disk;
    Navigator* navigator = nullptr;
    LanguageController* language = nullptr;
    PathRemover remover = removeLocalPath;
    std::function<QCoro::Task<void>(QString)> showArchiveActions = {};
    std::function<QCoro::Task<void>(QString)> extractArchive = {};
    std::function<QObject*(const FolderPageRequest&, HistoryActions&)> folderPageModel = {};
  };

  explicit HistoryViewModel(Deps deps, QObject* parent = nullptr);

  int filter() const { return m_filter; }
  void setFilter(int filter);
  HistoryListModel* received() { return &m_received; }
  HistoryListModel* sent() { return &m_sent; }
  HistoryListModel* current() { return m_filter == Sent ? &m_sent : &m_received; }
  bool hasEntries() const { return (m_filter == Sent ? m_sent : m_received).count() > 0; }
  HistoryActions& actions() { return m_actions; }

  // The tab is shown again: time texts follow the date, changed folders
  // are looked at again.
  Q_INVOKABLE void shown();
  Q_INVOKABLE void tap(const QString& sessionId);
  Q_INVOKABLE void showActions(const QString& sessionId);
  Q_INVOKABLE void clearHistory();

  // Applies the live state's history now.
  void refresh(bool forgetPathTypes);

 signals:
  void filterChanged();
  void entriesChanged();

 private:
  const RecentTransferResult* find(const QString& sessionId) const;
  QString downloadDir() const;

  Deps m_deps;
  HistoryListModel m_received;
  HistoryListModel m_sent;
  HistoryActions m_actions;
  int m_filter = Received;
  QString m_downloadDir;
  bool m_hadEntries = false;
};

}  // namespace drovel::app
