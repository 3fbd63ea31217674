/*
 * Builds QML objects and pairs each with a NavHandle that tracks it until it is gone. Closing is a
 * request: close() stores the result and emits closeRequested, and the Navigator then takes the
 * object down. A page finishes its handle at once and leaves its exit transition to the host,
 * while a popup finishes its handle only when its own closed() signal arrives. Finishing stores
 * the outcome, wakes awaiting coroutines and leads to the deferred deletion of the handle. A host
 * must be attached before anything can be opened.
 */
#include "navigation/navigator.h"

#include <QLoggingCategory>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlProperty>

#include <QCoro/QCoroSignal>

#include <algorithm>
#include <memory>

namespace drovel::app {

namespace {

Q_LOGGING_CATEGORY(lcNavigator, "drovel.navigator")

template <typename List>
bool removeHandle(List& list, NavHandle* handle) {
  auto it = std::find(list.begin(), list.end(), handle);
  if (it == list.end()) return false;
  list.erase(it);
  return true;
}

}  // namespace

NavHandle::NavHandle(Kind kind, QObject* item, QObject* parent)
    : QObject(parent), kind_(kind), item_(item), outcome_(std::make_shared<Outcome>()) {}

void NavHandle::close(const QVariant& result) {
  // closing_ covers the time a popup spends in its exit transition: a second close() then must not
  // replace the first result.
  if (!open_ || closing_) return;
  closing_ = true;
  result_ = result;
  emit closeRequested();
}

QCoro::Task<QVariant> NavHandle::result() {
  // The coroutine keeps the outcome, not the handle: the handle is deleted
  // right after it closes, before a queued resumption would reach it.
  const std::shared_ptr<Outcome> outcome = outcome_;
  // The done signal fires once, so a caller that comes after it must skip the wait or it would
  // never resume.
  if (!outcome->done) co_await qCoro(&outcome->signal, &detail::NavOutcomeSignal::done);
  co_return outcome->result;
}

// The outcome is filled in before either signal goes out, so whoever is woken finds the result
// there. A popup the user dismissed never passed through close(), which leaves result_ invalid.
void NavHandle::finish() {
  if (!open_) return;
  open_ = false;
  outcome_->done = true;
  outcome_->result = result_;
  emit closed(result_);
  emit outcome_->signal.done();
}

Navigator::Navigator(QQmlEngine* engine, Scheduler& scheduler, QObject* parent)
    : QObject(parent), engine_(engine), notes_(scheduler) {}

// The items have C++ ownership, so they are deleted here. The handles are children of the
// Navigator and go with it.
Navigator::~Navigator() {
  for (auto& h : popups_)
    if (h && h->item()) delete h->item();
  for (auto& h : pages_)
    if (h && h->item()) delete h->item();
}

void Navigator::attachHost(QQuickItem* host) { host_ = host; }

QObject* Navigator::create(const QVariant& source, const QVariantMap& properties, NavHandle** handle,
                           NavHandle::Kind kind) {
  std::unique_ptr<QQmlComponent> owned;
  auto* component = qobject_cast<QQmlComponent*>(source.value<QObject*>());
  if (!component) {
    const QUrl url = source.userType() == QMetaType::QUrl ? source.toUrl() : QUrl(source.toString());
    owned = std::make_unique<QQmlComponent>(engine_, url, QQmlComponent::PreferSynchronous);
    component = owned.get();
  }
  // PreferSynchronous is only a preference: a network URL, for example, still loads in the
  // background. Such a source is refused, not waited for.
  if (component->isLoading()) {
    qCWarning(lcNavigator) << "not loaded synchronously:" << component->url();
    return nullptr;
  }
  if (component->isError()) {
    qCWarning(lcNavigator) << component->errors();
    return nullptr;
  }
  // A component declared inside a QML document keeps that document's context, so the ids it refers
  // to still resolve.
  QQmlContext* context = component->creationContext() ? component->creationContext() : engine_->rootContext();
  // Creation is split in two so that the properties, navHandle among them, are in place before
  // Component.onCompleted runs.
  QObject* object = component->beginCreate(context);
  if (!object) {
    qCWarning(lcNavigator) << component->errors();
    return nullptr;
  }
  QQmlEngine::setObjectOwnership(object, QQmlEngine::CppOwnership);
  auto* h = new NavHandle(kind, object, this);

  QVariantMap initial;
  for (auto it = properties.begin(); it != properties.end(); ++it) {
    // An unknown name costs a warning only; the other properties are still set.
    if (QQmlProperty(object, it.key()).isValid())
      initial.insert(it.key(), it.value());
    else
      qCWarning(lcNavigator) << component->url() << "has no property" << it.key();
  }
  // Inserted last, so it replaces a navHandle the caller may have passed.
  if (QQmlProperty(object, QStringLiteral("navHandle")).isValid())
    initial.insert(QStringLiteral("navHandle"), QVariant::fromValue(h));
  component->setInitialProperties(object, initial);
  component->completeCreate();
  *handle = h;
  return object;
}

NavHandle* Navigator::pushPage(const QVariant& source, const QVariantMap& properties) {
  NavHandle* h = nullptr;
  QObject* object = create(source, properties, &h, NavHandle::Kind::Page);
  if (!object) return nullptr;
  auto* item = qobject_cast<QQuickItem*>(object);
  // The handle already exists here but is in no list yet, so it is deleted together with the
  // object.
  if (!item || !host_) {
    qCWarning(lcNavigator) << "a page must be an Item, shown in a window with a NavigatorHost";
    delete object;
    delete h;
    return nullptr;
  }
  pages_.emplace_back(h);
  connect(h, &NavHandle::closeRequested, this, [this, h] { closePage(h); });
  QMetaObject::invokeMethod(host_, "addPage", Q_ARG(QVariant, QVariant::fromValue(item)));
  emit pagesChanged();
  return h;
}

void Navigator::popPage() {
  while (!pages_.empty() && !pages_.back()) pages_.pop_back();
  if (pages_.empty()) return;
  pages_.back()->close();
}

void Navigator::closePage(NavHandle* h) {
  // Removed before finish(), so code that reacts to the close already sees the smaller pageDepth.
  // The item is held in a QPointer because that code may also delete it.
  removeHandle(pages_, h);
  QPointer<QObject> item = h->item();
  h->finish();
  h->deleteLater();
  emit pagesChanged();
  if (!item) return;
  // The host plays the exit transition and then reports pageRemoved().
  if (host_)
    QMetaObject::invokeMethod(host_, "removePage", Q_ARG(QVariant, QVariant::fromValue(item.data())));
  else
    item->deleteLater();
}

void Navigator::pageRemoved(QQuickItem* page) {
  if (page) page->deleteLater();
}

NavHandle* Navigator::openDialog(const QVariant& source, const QVariantMap& properties) {
  return openPopup(source, properties, NavHandle::Kind::Dialog);
}

NavHandle* Navigator::openSheet(const QVariant& source, const QVariantMap& properties) {
  return openPopup(source, properties, NavHandle::Kind::Sheet);
}

NavHandle* Navigator::openPopup(const QVariant& source, const QVariantMap& properties, NavHandle::Kind kind) {
  NavHandle* h = nullptr;
  QObject* popup = create(source, properties, &h, kind);
  if (!popup) return nullptr;
  // The popup is known here only as a QObject, so it is recognised by its closed() signal, which a
  // plain Item or Page lacks.
  const int closedSignal = popup->metaObject()->indexOfSignal("closed()");
  if (closedSignal < 0 || !host_) {
    qCWarning(lcNavigator) << "a dialog or sheet must be a Popup, shown in a window with a NavigatorHost";
    delete popup;
    delete h;
    return nullptr;
  }
  popup->setProperty("parent", QVariant::fromValue(host_.data()));
  // However the popup closes (its handle, a button of its own, Escape or a
  // tap outside), its handle finishes when the exit transition is over.
  connect(popup, SIGNAL(closed()), h, SLOT(finish()));
  connect(h, &NavHandle::closeRequested, this, [this, h] { closePopup(h); });
  // This runs inside finish(), which still has to signal the outcome afterwards; hence deleteLater
  // and not delete.
  connect(h, &NavHandle::closed, this, [this, h] {
    removeHandle(popups_, h);
    if (h->item()) h->item()->deleteLater();
    h->deleteLater();
    emit popupsChanged();
  });
  popups_.emplace_back(h);
  emit popupsChanged();
  QMetaObject::invokeMethod(popup, "open");
  return h;
}

NavHandle* Navigator::topPopup() const {
  // A popup in its exit transition still counts as open, because open_ falls only in finish().
  for (auto it = popups_.rbegin(); it != popups_.rend(); ++it) {
    if (*it && (*it)->isOpen()) return *it;
  }
  return nullptr;
}

void Navigator::closePopup(NavHandle* h) {
  // Without the item no closed() signal would ever come, so the handle is finished directly.
  if (h->item())
    QMetaObject::invokeMethod(h->item(), "close");
  else
    h->finish();
}

}  // namespace drovel::app
