// drovel-daemon: configured only by its environment; takes no arguments.
#include "common/sys_os.h"
#include "daemonhost/host.h"

int main() {
  drovel::common::os::KeepLargeAllocationsMapped();
  // Before any thread exists, so that every thread inherits the mask and
  // the host's run step is the one that receives SIGINT and SIGTERM.
  drovel::daemonhost::BlockStopSignals();
  drovel::daemonhost::Run();
}
