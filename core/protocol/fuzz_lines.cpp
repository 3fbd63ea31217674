// Feeds arbitrary bytes to the line reader and the chunk-header reader, the
// first code that sees a peer's bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "protocol/conn.h"
#include "protocol/transport.h"

using namespace drovel::protocol;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int sz = 1 << 20;
  ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sz, sizeof sz);
  if (size > 200000) size = 200000;
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::write(fds[0], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::close(fds[0]);
  auto c = Conn::FromSocket(fds[1], 4096, 4096);
  if (!c.ok()) return 0;
  LineSessionTransport tp(c->get());
  // Above kFreeLineBytes, so long lines take (and give back) budget shares.
  tp.SetLineLimit(256 * 1024);
  for (int i = 0; i < 64; ++i) {
    auto h = readFileChunkHeader(tp);
    if (!h.ok()) {
      if (IsEOF(h.error())) break;
      continue;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(h->size, 1 << 16));
    std::string buf(n, '\0');
    if (!(*c)->ReadFull(buf.data(), n).ok()) break;
  }
  return 0;
}
