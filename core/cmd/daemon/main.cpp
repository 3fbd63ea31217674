// drovel-daemon: configured only by its environment; takes no arguments.
#include "common/sys_os.h"
#include "daemonhost/host.h"

#ifdef DROVEL_JEMALLOC
// Read by jemalloc at its start. Two arenas keep an idle daemon as small as
// with the C library's allocator; pages freed after a transfer go back to
// the system within a second.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "narenas:2,dirty_decay_ms:1000,muzzy_decay_ms:0";
}
#endif

int main() {
  drovel::common::os::KeepLargeAllocationsMapped();
  // Before any thread exists, so that every thread inherits the mask and
  // the host's run step is the one that receives SIGINT and SIGTERM.
  drovel::daemonhost::BlockStopSignals();
  drovel::daemonhost::Run();
}
