#pragma once
// The archive browser: the archive's folders and files level by level, a
// password prompt when the listing asks for one (again after a wrong one,
// without limit; cancelling closes the page), and opening one entry by
// extracting it into this page's private temporary folder and handing it
// to the system.
//
// The listing is parsed and indexed once, off the user-interface thread
// (ArchiveIndex); a level change only looks the level up.
//
// The temporary folder is "<QDir::tempPath()>/.drovel-archive-view-XXXXXX"
// (0700), made at the first opened entry and removed with everything in it
// on a worker when the page closes (after an opening still under way has
// ended); failures are ignored, and the daemon sweeps what is left. An
// entry is written under its last name component only (safeEntryFileName),
// so no name from the archive reaches outside that folder.
#include <QAbstractListModel>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>

#include "pages/archive/archive_index.h"
#include "pages/archive/archive_texts.h"

namespace drovel::app {

class DrovelBridge;
class LanguageController;
class NavHandle;
class Navigator;

class ArchiveBrowserModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the archive flows")

  Q_PROPERTY(QString archivePath READ archivePath CONSTANT)
  Q_PROPERTY(bool loading READ loading NOTIFY stateChanged)
  Q_PROPERTY(QString errorText READ errorText NOTIFY stateChanged)
  Q_PROPERTY(bool empty READ empty NOTIFY stateChanged)
  Q_PROPERTY(QString prefix READ prefix NOTIFY stateChanged)
  Q_PROPERTY(QString title READ title NOTIFY stateChanged)
  Q_PROPERTY(bool opening READ opening NOTIFY stateChanged)
  Q_PROPERTY(QString extractAllText READ extractAllText NOTIFY stateChanged)
  Q_PROPERTY(QString emptyText READ emptyText NOTIFY stateChanged)
  Q_PROPERTY(QString backText READ backText NOTIFY stateChanged)

 public:
  enum Role { NameRole = Qt::UserRole + 1, SubtitleRole, IsDirRole, PathRole };

  struct Deps {
    DrovelBridge& bridge;
    // The password dialog and the notes; may be null (nothing is shown).
    Navigator* navigator = nullptr;
    LanguageController* language = nullptr;
  };
  // What the page's handle is closed with when "Extract All" is pressed.
  static inline const QString kExtractAll = QStringLiteral("extractAll");

  ArchiveBrowserModel(Deps deps, QString archivePath, QObject* parent = nullptr);
  ~ArchiveBrowserModel() override;

  // The page this model drives; its closing ends the page's work and
  // removes the temporary folder.
  void attach(NavHandle* page);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  QString archivePath() const { return m_archivePath; }
  bool loading() const { return m_loading; }
  QString errorText() const;
  bool empty() const { return !m_loading && !m_error && m_rows.isEmpty(); }
  QString prefix() const { return m_prefix; }
  QString title() const { return m_prefix.isEmpty() ? m_texts.archiveContents : m_prefix; }
  bool opening() const { return m_opening; }
  QString extractAllText() const { return m_texts.extractAll; }
  QString emptyText() const { return m_texts.archiveEmpty; }
  QString backText() const { return m_texts.back; }
  // This page's temporary folder; empty before the first opened entry.
  QString temporaryFolder() const;

  // Loads the listing (the page does this once when it opens).
  QCoro::Task<void> load(std::optional<QString> passwordOverride = std::nullopt);
  // A tap: a folder row opens its level, a file row its entry.
  Q_INVOKABLE void activate(int row);
  // Up one level; at the top the page closes.
  Q_INVOKABLE void back();
  Q_INVOKABLE void extractAll();
  QCoro::Task<void> openEntry(int row);

 signals:
  void stateChanged();

 private:
  struct Scratch;
  void setPrefix(const QString& prefix);
  void setLoading(bool loading);
  void close(const QVariant& result = {});
  bool shown() const;
  // The password dialog's answer; none when cancelled or empty.
  QCoro::Task<std::optional<QString>> askPassword();
  void retranslate();

  Deps m_deps;
  QString m_archivePath;
  ArchiveTexts m_texts;
  QPointer<NavHandle> m_page;
  bool m_closed = false;
  bool m_loading = true;
  QString m_password;
  std::optional<QString> m_error;
  std::shared_ptr<const ArchiveIndex> m_index;
  QString m_prefix;
  QList<ArchiveNode> m_rows;
  bool m_opening = false;
  // Shared with an opening under way, which may outlive the model.
  std::shared_ptr<Scratch> m_scratch;
};

}  // namespace drovel::app
