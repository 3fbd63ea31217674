#pragma once
// The unfinished section of the devices list: one card per failed send
// that a newer send to the same device displaced (or that was read back
// at start), with Continue (enabled while its device is listed with an
// address) and Cancel. The section follows the live state but changes its
// rows only when the set of such entries, a card's reachability or the
// language changed.
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "pages/devices/device_card.h"
#include "providers/live_state.h"
#include "providers/transfer_history.h"
#include "utils/keyed_list_model.h"

namespace drovel::app {

struct UnfinishedTaskView {
  Q_GADGET
  Q_PROPERTY(QString sessionId MEMBER sessionId)
  Q_PROPERTY(QString title MEMBER title)
  Q_PROPERTY(bool reachable MEMBER reachable)
  Q_PROPERTY(QString badgeText MEMBER badgeText)
  Q_PROPERTY(QString summary MEMBER summary)
  Q_PROPERTY(QString failure MEMBER failure)
  Q_PROPERTY(QString continueText MEMBER continueText)
  Q_PROPERTY(QString cancelText MEMBER cancelText)

 public:
  QString sessionId;
  QString title;
  bool reachable = false;
  QString badgeText;
  QString summary;
  QString failure;
  QString continueText;
  QString cancelText;
  bool operator==(const UnfinishedTaskView&) const = default;
};

// The grey summary line: the first top-level name (else "N files" when
// there are items), " +k" for the others, "  ·  " and the size.
QString unfinishedSummary(const RecentTransferResult& entry);
// Some listed device has the entry's device id, an address and is not a
// "disconnected" placeholder.
bool unfinishedReachable(const RecentTransferResult& entry, const QList<Device>& devices);
UnfinishedTaskView unfinishedTaskView(const RecentTransferResult& entry, bool reachable, const DeviceCardTexts& texts);

class UnfinishedTasksModel : public KeyedListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the devices view-model")
  Q_PROPERTY(QString header READ header NOTIFY headerChanged)

 public:
  explicit UnfinishedTasksModel(QObject* parent = nullptr);

  // From the live state; `force` rebuilds the texts (a language change).
  void update(const LiveState& state, const DeviceCardTexts& texts, bool force = false);
  QString header() const;

 signals:
  void headerChanged();

 private:
  QString m_key;
  QString m_reachable;
};

}  // namespace drovel::app

Q_DECLARE_METATYPE(drovel::app::UnfinishedTaskView)
