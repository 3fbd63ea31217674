// drovel-daemon: configured only by its environment; takes no arguments.
#include <cstdlib>

#include "daemonhost/host.h"

#if defined(__GLIBC__)
#include <malloc.h>
#define DROVEL_GLIBC_MALLOC 1
#endif

int main() {
#ifdef DROVEL_GLIBC_MALLOC
  // Large buffers (a received text or manifest, its escaped JSON, an event
  // for every stream client) are mapped on their own and handed back to
  // the system when freed. glibc would otherwise raise this threshold
  // after the first such buffer and keep later ones in its arenas, one per
  // thread, long after they were freed.
  mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
  // Before any thread exists, so that every thread inherits the mask and
  // the host's run step is the one that receives SIGINT and SIGTERM.
  drovel::daemonhost::BlockStopSignals();
  drovel::daemonhost::Run();
}
