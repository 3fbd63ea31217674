#include "pages/settings/settings_screens.h"

#include "navigation/navigator.h"
#include "pages/about/about_model.h"
#include "pages/diagnostics/diagnostics_model.h"
#include "widgets/share_sheet/share_sheet.h"

namespace drovel::app {

namespace {

// The view-model lives as long as its page or sheet: as long as the item,
// not the handle, since a closed page still draws from its model while
// its exit transition plays.
void bindLifetime(NavHandle* handle, QObject* model) {
  if (!handle) {
    delete model;
    return;
  }
  if (QObject* item = handle->item())
    QObject::connect(item, &QObject::destroyed, model, &QObject::deleteLater);
  else
    QObject::connect(handle, &NavHandle::closed, model, &QObject::deleteLater);
}

}  // namespace

SettingsScreens::SettingsScreens(Deps deps, QObject* parent) : QObject(parent), m_deps(std::move(deps)) {}

void SettingsScreens::openDiagnostics() {
  if (!m_deps.navigator) return;
  auto* model = new DiagnosticsModel(
      DiagnosticsModel::Deps{m_deps.bridge, m_deps.clock, m_deps.navigator, m_deps.language}, this);
  NavHandle* page = m_deps.navigator->pushPage(QStringLiteral("qrc:/Drovel/pages/diagnostics/DiagnosticsPage.qml"),
                                               {{QStringLiteral("model"), QVariant::fromValue(model)}});
  const bool opened = page != nullptr;
  bindLifetime(page, model);
  // Every opening asks the daemon anew.
  if (opened) auto loading = model->load();
}

void SettingsScreens::openAbout() {
  if (!m_deps.navigator) return;
  auto* model = new AboutModel(AboutModel::Deps{m_deps.config, m_deps.navigator, m_deps.language}, this);
  bindLifetime(m_deps.navigator->pushPage(QStringLiteral("qrc:/Drovel/pages/about/AboutPage.qml"),
                                          {{QStringLiteral("model"), QVariant::fromValue(model)}}),
               model);
}

void SettingsScreens::openInvite() {
  if (!m_deps.navigator) return;
  auto* model = new ShareSheetModel(ShareSheetModel::Deps{m_deps.inviteUrl, m_deps.navigator, m_deps.window, {}}, this);
  bindLifetime(m_deps.navigator->openSheet(QStringLiteral("qrc:/Drovel/widgets/share_sheet/ShareSheet.qml"),
                                           {{QStringLiteral("model"), QVariant::fromValue(model)}}),
               model);
}

}  // namespace drovel::app
