/*
 * Fetches a diagnostics report through the bridge and prepares it as rows for the page. load and
 * refreshNow both go through request, which moves m_phase from Loading to Ready or Failed and
 * calls rebuild at each step. rebuild derives m_view from whichever report the phase allows to be
 * shown.
 */
#include "pages/diagnostics/diagnostics_model.h"

#include <QCoreApplication>
#include <QPointer>

#include "l10n/language_controller.h"
#include "navigation/navigator.h"
#include "utils/external_links.h"
#include "utils/variant_maps.h"

namespace drovel::app {

DiagnosticsModel::DiagnosticsModel(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {
  // A language change renders the held report again without a new request.
  if (m_deps.language) connect(m_deps.language, &LanguageController::languageChanged, this, &DiagnosticsModel::rebuild);
}

DiagnosticsModel::Content DiagnosticsModel::content() const {
  if (m_phase == Phase::Failed) return Content::Error;
  return shownReport() ? Content::Report : Content::Spinner;
}

std::optional<DiscoveryDiagnostics> DiagnosticsModel::shownReport() const {
  switch (m_phase) {
    case Phase::Ready:
      return m_current;
    case Phase::Loading:
      // The previous report stays visible during a reload, so the spinner appears only when there
      // is none. A failure hides it but keeps it for the next attempt.
      return m_lastReport;
    case Phase::Failed:
      break;
  }
  return std::nullopt;
}

QVariantList DiagnosticsModel::infoRows() const { return variantMaps(m_view.info); }
QVariantList DiagnosticsModel::networkRows() const { return variantMaps(m_view.networkChecks); }
QVariantList DiagnosticsModel::channelRows() const { return variantMaps(m_view.channels); }
QVariantList DiagnosticsModel::serviceRows() const { return variantMaps(m_view.services); }

void DiagnosticsModel::rebuild() {
  const auto shown = shownReport();
  m_view = shown ? diagnosticsView(*shown, m_deps.clock.now()) : DiagnosticsView{};
  emit changed();
}

QCoro::Task<void> DiagnosticsModel::load() { co_await request(); }

QCoro::Task<void> DiagnosticsModel::refreshNow() {
  // A second refresh during the first does nothing; load is not held back by this flag.
  if (m_refreshing) co_return;
  QPointer<DiagnosticsModel> self(this);
  m_refreshing = true;
  emit changed();
  co_await request();
  if (!self) co_return;
  m_refreshing = false;
  emit changed();
}

QCoro::Task<void> DiagnosticsModel::request() {
  QPointer<DiagnosticsModel> self(this);
  // Only the newest request may store its result. If request 2 starts while 1 is waiting, the
  // counter is 2 when 1 resumes, and 1 leaves without touching the phase.
  const quint64 generation = ++m_generation;
  m_phase = Phase::Loading;
  rebuild();
  std::optional<DiscoveryDiagnostics> report;
  try {
    report = co_await m_deps.bridge.getDiagnostics();
  } catch (...) {
    // Shown as the error view; the text is not.
  }
  if (!self || generation != m_generation) co_return;
  if (report) {
    m_phase = Phase::Ready;
    m_current = report;
    m_lastReport = report;
  } else {
    m_phase = Phase::Failed;
    m_current.reset();
  }
  rebuild();
}

void DiagnosticsModel::copy(const QString& value) {
  copyToClipboard(value);
  if (m_deps.navigator) m_deps.navigator->showNote(QCoreApplication::translate("DiagnosticsPage", "Copied"), kNoteMs);
}

}  // namespace drovel::app
