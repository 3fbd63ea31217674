#include "transfer/reach.h"

#include "protocol/conn.h"

namespace drovel::transfer {

namespace {

// Nothing is read or written: the smallest buffers will do.
constexpr size_t kDialBuffer = 4096;

}  // namespace

common::Error DialCheck(const common::Context& parent, const std::string& addr, common::Duration limit) {
  auto [ctx, cancel] = common::Context::WithTimeout(parent, limit);
  auto conn = protocol::Conn::DialTCP(ctx, addr, kDialBuffer, kDialBuffer);
  cancel();
  return conn.ok() ? common::Error() : conn.error();
}

}  // namespace drovel::transfer
