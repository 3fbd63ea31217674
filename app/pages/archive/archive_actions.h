#pragma once
// What can be done with a received archive from the history screens, one
// coroutine per flow:
//  - showArchiveActions: the action sheet (browse the contents, extract
//    all, open, show in folder) and the chosen action;
//  - extractArchive: the whole-archive extraction: an earlier extraction
//    offered again (the reuse sheet), the job with its progress dialog
//    and Cancel, and up to three password prompts; the result as a note;
//  - runExtractionJob: one job: start, a poll every 300 ms on the
//    Scheduler while it runs, the progress dialog over everything.
//
// Each flow belongs to `owner`, the screen it was started from: after
// every wait it goes on only while the owner exists, and shows nothing
// once it has gone. Sheets, dialogs and pages are opened through the
// Navigator and closed by their own handles; notes go through its queue.
// Passwords live only in the flow's frame and its requests.
#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>
#include <chrono>
#include <functional>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "pages/archive/archive_texts.h"
#include "utils/json.h"
#include "utils/scheduler.h"

namespace drovel::app {

class LanguageController;
class LiveStateStore;
class NavHandle;
class Navigator;
class PreferenceStore;

struct ArchiveDeps {
  Navigator* navigator;
  DrovelBridge& bridge;
  Scheduler& scheduler;
  // Its extraction counts feed the progress dialog.
  LiveStateStore& live;
  // Holds the record of extractions.
  PreferenceStore& preferences;
  LanguageController* language = nullptr;
  // Open with the system's application / show in the file manager, behind
  // the history's busy dialog; the bridge's own calls (failures ignored)
  // when unset.
  std::function<QCoro::Task<void>(QString)> openPath = {};
  std::function<QCoro::Task<void>(QString)> revealPath = {};
};

namespace archive_ui {
inline const QString kChoiceSheet = QStringLiteral("qrc:/Drovel/pages/archive/ArchiveChoiceSheet.qml");
inline const QString kPasswordSheet = QStringLiteral("qrc:/Drovel/pages/archive/ExtractPasswordSheet.qml");
inline const QString kProgressDialog = QStringLiteral("qrc:/Drovel/pages/archive/ExtractProgressDialog.qml");
inline const QString kBrowserPage = QStringLiteral("qrc:/Drovel/pages/archive/ArchiveBrowserPage.qml");
inline const QString kPasswordDialog = QStringLiteral("qrc:/Drovel/widgets/ArchivePasswordDialog.qml");
constexpr std::chrono::milliseconds kPollInterval{300};
constexpr int kPasswordTries = 3;
// The view-model lives as long as its page, dialog or sheet item.
void bindLifetime(NavHandle* handle, QObject* model);
}  // namespace archive_ui

// The progress dialog's view-model: the highest extraction count seen
// since it opened (counts of every running extraction arrive, so a lower
// one never replaces a higher one) and the cancel action.
class ExtractProgressModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the archive flows")

  Q_PROPERTY(qint64 count READ count NOTIFY countChanged)
  Q_PROPERTY(QString label READ label NOTIFY countChanged)
  Q_PROPERTY(QString cancelText READ cancelText CONSTANT)
  Q_PROPERTY(bool cancelled READ cancelled NOTIFY cancelledChanged)

 public:
  ExtractProgressModel(LiveStateStore& live, ArchiveTexts texts, std::function<void()> onCancel,
                       QObject* parent = nullptr);

  qint64 count() const { return m_count; }
  QString label() const;
  QString cancelText() const { return m_texts.cancel; }
  bool cancelled() const { return m_cancelled; }

  void offer(qint64 count);
  Q_INVOKABLE void cancel();

 signals:
  void countChanged();
  void cancelledChanged();

 private:
  ArchiveTexts m_texts;
  std::function<void()> m_onCancel;
  qint64 m_count = 0;
  bool m_cancelled = false;
};

// The action sheet of an archive and what follows from the choice.
QCoro::Task<void> showArchiveActions(ArchiveDeps deps, QString path, QPointer<QObject> owner);
// The whole-archive extraction with its sheets, dialogs and notes.
QCoro::Task<void> extractArchive(ArchiveDeps deps, QString path, QPointer<QObject> owner);
// One job: {"ok": true, "outDir", "count"}, {"error": "password_required"},
// or none (cancelled, failed, or the owner gone; failures are shown).
QCoro::Task<std::optional<Json>> runExtractionJob(ArchiveDeps deps, QString path, QString password,
                                                  QPointer<QObject> owner);

}  // namespace drovel::app
