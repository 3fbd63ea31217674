// The core service's send operations.
//
// NOT YET BUILT: the send session driver (path scanning, batch and streamed
// sends through the transfer engine) comes with the send issue, once the
// engine offers its send entry points. Until then every send operation
// fails with "sending files is not available" and creates no session.
#include "api/service.h"

namespace drovel::api {

namespace {
Error SendUnavailable() { return Error("sending files is not available", common::ErrorKind::kPermanent); }
}  // namespace

Error Service::SendFiles(const std::string&, const std::vector<std::string>&) { return SendUnavailable(); }

Result<Session> Service::StartSendFiles(const std::string& target, const std::vector<std::string>& paths) {
  return StartSendFilesWithTaskID(target, paths, "");
}

Result<Session> Service::StartSendFilesWithTaskID(const std::string&, const std::vector<std::string>&,
                                                  const std::string&) {
  return SendUnavailable();
}

Result<Session> Service::StartSendPaths(const std::string& target, const std::vector<SendPathSpec>& specs) {
  return StartSendPathsWithTaskID(target, specs, "");
}

Result<Session> Service::StartSendPathsWithTaskID(const std::string&, const std::vector<SendPathSpec>&,
                                                  const std::string&) {
  return SendUnavailable();
}

}  // namespace drovel::api
