/*
 * Opens the live-photo page with the player factory and scheduler registered for the navigator's
 * engine. Services are looked up once per opening and handed to a new model, which then belongs to
 * the page. The coroutine finishes when the page delivers its result.
 */
#include "motion/live_photo_player.h"

#include <QHash>
#include <QPointer>
#include <QQmlEngine>

#include "motion/live_photo_player_model.h"
#include "navigation/navigator.h"

namespace drovel::app {

namespace {

struct PlayerServices {
  VideoPlayerFactory players;
  Scheduler* scheduler = nullptr;
};

QHash<const QQmlEngine*, PlayerServices>& installed() {
  static QHash<const QQmlEngine*, PlayerServices> services;
  return services;
}

PlayerServices servicesFor(const QQmlEngine* engine) {
  // An unknown engine yields a default entry, recognisable by its null scheduler.
  PlayerServices s = installed().value(engine);
  if (!s.scheduler) {
    // Nothing installed: the still image only, the press timed by Qt.
    static QtScheduler* fallback = new QtScheduler(QCoreApplication::instance());
    s.scheduler = fallback;
  }
  return s;
}

}  // namespace

void installLivePhotoPlayer(QQmlEngine* engine, VideoPlayerFactory players, Scheduler& scheduler) {
  if (!engine) return;
  // Connected once per engine; a later install only replaces the entry. Removing the entry on
  // destruction keeps a new engine at the same address from inheriting it.
  if (!installed().contains(engine))
    QObject::connect(engine, &QObject::destroyed, [engine] { installed().remove(engine); });
  installed().insert(engine, PlayerServices{std::move(players), &scheduler});
}

QCoro::Task<void> openInlineLivePhotoPreview(Navigator* navigator, QString imagePath, QString videoPath,
                                             QString title) {
  if (!navigator) co_return;
  const PlayerServices services = servicesFor(navigator->engine());
  auto* model = new LivePhotoPlayerModel({imagePath, videoPath, title}, {*services.scheduler, services.players});
  QPointer<NavHandle> page = navigator->pushPage(kLivePhotoPlayerPage, {{QStringLiteral("model"), QVariant::fromValue(model)}});
  // The model has no parent yet, so it must be freed here when no page was made.
  if (!page) {
    delete model;
    co_return;
  }
  // The page's item owns the model; closing the page (before its exit
  // transition) disposes of the player.
  model->setParent(page->item() ? page->item() : static_cast<QObject*>(page.data()));
  QObject::connect(page.data(), &NavHandle::closed, model, &LivePhotoPlayerModel::close);
  // Opened only after ownership and the closed signal are in place, so a close during loading
  // reaches the model.
  model->open();
  co_await page->result();
}

}  // namespace drovel::app
