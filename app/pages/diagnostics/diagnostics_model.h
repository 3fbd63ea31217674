#pragma once
// The network diagnostics page: asks the daemon for its report
// (getDiagnostics) when the page opens and on every refresh, and shows the
// verdicts of diagnostics_view.h.
//
// What shows: the report once one arrived; while a refresh runs, the
// previous report with a thin progress bar; a progress ring when there is
// no report yet; the error view ("Cannot connect to backend service", with
// Retry) when the last request failed, even over an older report. A
// refresh while one runs does nothing; an answer that a newer request has
// replaced is dropped.
#include <QObject>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>
#include <optional>
#include <qcoro/qcorotask.h>

#include "bridge/bridge.h"
#include "pages/diagnostics/diagnostics_view.h"
#include "utils/scheduler.h"

namespace drovel::app {

class LanguageController;
class Navigator;

class DiagnosticsModel : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made when the page opens")

  Q_PROPERTY(Content content READ content NOTIFY changed)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY changed)
  Q_PROPERTY(QString headlineTitle READ headlineTitle NOTIFY changed)
  Q_PROPERTY(QString headlineDetail READ headlineDetail NOTIFY changed)
  Q_PROPERTY(bool headlineOk READ headlineOk NOTIFY changed)
  Q_PROPERTY(int score READ score NOTIFY changed)
  Q_PROPERTY(QStringList deductions READ deductions NOTIFY changed)
  Q_PROPERTY(QVariantList infoRows READ infoRows NOTIFY changed)
  Q_PROPERTY(QVariantList networkRows READ networkRows NOTIFY changed)
  Q_PROPERTY(QVariantList channelRows READ channelRows NOTIFY changed)
  Q_PROPERTY(QVariantList serviceRows READ serviceRows NOTIFY changed)
  Q_PROPERTY(QStringList tips READ tips NOTIFY changed)

 public:
  enum class Content { Spinner, Report, Error };
  Q_ENUM(Content)

  struct Deps {
    DrovelBridge& bridge;
    // "now" of the last-seen texts.
    Clock& clock;
    // The "Copied" note; may be null.
    Navigator* navigator = nullptr;
    // Texts follow it; may be null.
    LanguageController* language = nullptr;
  };

  static constexpr int kNoteMs = 4000;

  explicit DiagnosticsModel(Deps deps, QObject* parent = nullptr);

  Content content() const;
  bool refreshing() const { return m_refreshing; }
  // The report on screen, if one is.
  std::optional<DiscoveryDiagnostics> shownReport() const;
  const DiagnosticsView& view() const { return m_view; }

  QString headlineTitle() const { return m_view.headlineTitle; }
  QString headlineDetail() const { return m_view.headlineDetail; }
  bool headlineOk() const { return m_view.headlineOk; }
  int score() const { return m_view.score; }
  QStringList deductions() const { return m_view.deductions; }
  QVariantList infoRows() const;
  QVariantList networkRows() const;
  QVariantList channelRows() const;
  QVariantList serviceRows() const;
  QStringList tips() const { return m_view.tips; }

  // The page opened: asks for the report.
  QCoro::Task<void> load();
  // The refresh button and Retry: nothing while a refresh runs.
  QCoro::Task<void> refreshNow();
  Q_INVOKABLE void refresh() { auto r = refreshNow(); }
  // A "Copy" link: the value to the clipboard, then "Copied".
  Q_INVOKABLE void copy(const QString& value);

 signals:
  void changed();

 private:
  enum class Phase { Loading, Ready, Failed };
  QCoro::Task<void> request();
  void rebuild();

  Deps m_deps;
  Phase m_phase = Phase::Loading;
  std::optional<DiscoveryDiagnostics> m_current;
  std::optional<DiscoveryDiagnostics> m_lastReport;
  DiagnosticsView m_view;
  bool m_refreshing = false;
  quint64 m_generation = 0;
};

}  // namespace drovel::app
