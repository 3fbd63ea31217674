#pragma once
// The items that a retry or a continuation of a failed send posts again.
#include <QList>
#include <qcoro/qcorotask.h>

#include "bridge/models.h"
#include "providers/transfer_history.h"
#include "utils/file_probe.h"

namespace drovel::app {

// From the entry's stored send items (those that reached the peer left
// out), else from its paths still to send: every item whose path still
// exists, file or folder, in order. Empty when no source is left. A stored
// item that cannot be read is skipped.
QList<SendItem> resolveRetryItems(const RecentTransferResult& entry, FileProbe& probe);

// The same over the disk, off the user-interface thread.
QCoro::Task<QList<SendItem>> resolveRetryItemsAsync(RecentTransferResult entry);

}  // namespace drovel::app
