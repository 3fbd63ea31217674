// Internal to the receive package: what the receiver's planning
// (planning.cpp) and writing (incoming.cpp) share with writer.cpp.
#pragma once

#include <string>

#include "common/error.h"
#include "protocol/message.h"
#include "receive/safefs.h"

namespace drovel::receive::detail {

// The entry as error texts name it: its relative path, else its name.
std::string RelForError(const protocol::FileMetadata& meta);
// Mode (permission bits only, at most 0755 or 0644) and time on an open file
// or folder; `shown` names it in errors.
common::Error ApplyMetadataFd(const safefs::UniqueFd& fd, const std::string& shown, const protocol::FileMetadata& meta);
// The same on `name` in `dir`, opened without following a link.
common::Error ApplyMetadataAt(const safefs::UniqueFd& dir, const std::string& name, const std::string& shown,
                              const protocol::FileMetadata& meta);
// Removes whatever is at `name` (a file, a link or an empty folder).
void RemoveAt(const safefs::UniqueFd& dir, const std::string& name);

}  // namespace drovel::receive::detail
