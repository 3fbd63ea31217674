#pragma once
// The state of one folder page: the folder shown, the listing shown, the
// failure of the last load, a cache of the last 16 listings of the page
// and a generation that counts loads. Only the newest load may change the
// state: a load overtaken by a later one, for any folder, changes
// nothing, not even the cache. A folder seen before shows its cached
// listing at once until the new load ends.
//
// Loading and acting are seams (Deps): the page's FolderLoader and the
// opener's actions (folder_actions.h). The model is made per page and
// dies with it; a load or action that ends after that is dropped.
#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "pages/folder/folder_rows.h"
#include "utils/keyed_list_model.h"

namespace drovel::app {

class FolderPageModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the folder page's opener")

  Q_PROPERTY(QString title READ title CONSTANT)
  Q_PROPERTY(bool isSend READ isSend CONSTANT)
  Q_PROPERTY(bool showLocation READ showLocation CONSTANT)
  Q_PROPERTY(QString location READ location NOTIFY currentPathChanged)
  Q_PROPERTY(QString currentPath READ currentPath NOTIFY currentPathChanged)
  Q_PROPERTY(Status status READ status NOTIFY statusChanged)
  // The centred line of the Missing and Empty states.
  Q_PROPERTY(QString message READ message NOTIFY statusChanged)
  Q_PROPERTY(QString openFolderText READ openFolderText CONSTANT)
  Q_PROPERTY(drovel::app::KeyedListModel* rows READ rows CONSTANT)

 public:
  enum Status { Loading, Missing, Empty, Rows };
  Q_ENUM(Status)

  static constexpr int kListingLimit = 16;

  using Loader = std::function<QCoro::Task<std::optional<FolderListing>>(QString)>;
  // What a tap on a row does (all but stepping into a folder).
  using Act = std::function<QCoro::Task<void>(FolderTap, FolderEntry)>;
  struct Deps {
    FolderScope scope;
    Loader load;
    Act act = {};
    // Shows a path in the system's file manager.
    std::function<QCoro::Task<void>(QString)> reveal = {};
    FolderTexts texts = FolderTexts::current();
  };

  // Starts at the base folder and loads it.
  explicit FolderPageModel(Deps deps, QObject* parent = nullptr);

  QString title() const { return m_deps.scope.title; }
  bool isSend() const { return m_deps.scope.isSend; }
  bool showLocation() const { return m_deps.scope.isReceive; }
  QString location() const;
  QString currentPath() const { return m_currentPath; }
  Status status() const;
  QString message() const;
  QString openFolderText() const { return m_deps.texts.openFolder; }
  KeyedListModel* rows() { return &m_rows; }

  // A tap on a row: steps into a folder, or acts; after a preview the
  // folder is loaded again.
  Q_INVOKABLE void tap(int row);
  // The row's trailing "Open Folder".
  Q_INVOKABLE void reveal(int row);
  // The title bar's back arrow: true when the page closes (at the base
  // folder); otherwise steps up to the parent folder.
  Q_INVOKABLE bool back();

  // Shows the folder (its cached listing at once, if any) and loads it.
  void setCurrentPath(const QString& path);
  // Loads the folder; only the newest load changes the state.
  QCoro::Task<void> refresh(QString path);

  // ---- for tests
  const std::optional<FolderListing>& listing() const { return m_listing; }
  bool hasError() const { return m_error; }
  quint64 generation() const { return m_generation; }
  QStringList cachedFolders() const { return m_cacheOrder; }
  QCoro::Task<void> tapEntry(FolderEntry entry);

 signals:
  void currentPathChanged();
  void statusChanged();

 private:
  void show(std::optional<FolderListing> listing, bool error);
  void trimCache();

  Deps m_deps;
  QString m_currentPath;
  std::optional<FolderListing> m_listing;
  bool m_error = false;
  quint64 m_generation = 0;
  QStringList m_cacheOrder;  // oldest first
  QHash<QString, FolderListing> m_cache;
  KeyedListModel m_rows;
};

}  // namespace drovel::app
