// drovel-daemon: configured only by its environment; takes no arguments.
#include "daemonhost/host.h"

int main() {
  // Before any thread exists, so that every thread inherits the mask and
  // the host's run step is the one that receives SIGINT and SIGTERM.
  drovel::daemonhost::BlockStopSignals();
  drovel::daemonhost::Run();
}
