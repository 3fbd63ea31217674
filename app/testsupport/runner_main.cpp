// main() of app_unit_tests: runs the one registered test class named by
// the first argument, with the application object QtTest's own main would
// make for it, and hands QtTest the remaining arguments. Whatever the tests
// put in temporary folders lives in one folder of the run, removed at its
// end (RunFolder).
#include <QCoreApplication>
#include <QGuiApplication>
#include <QtTest>

#include <cstdio>
#include <memory>
#include <vector>

#include "run_folder.h"
#include "test_registry.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

int main(int argc, char** argv) {
  using drovel::testsupport::registeredTests;
  using drovel::testsupport::TestApp;
  const auto& tests = registeredTests();
  if (argc < 2 || std::string(argv[1]) == "--list") {
    if (argc < 2) std::fprintf(stderr, "usage: %s --list | CLASS [QtTest options]\n", argv[0]);
    for (const auto& [name, test] : tests) std::printf("%s\n", name.c_str());
    return argc < 2 ? 2 : 0;
  }
  const auto it = tests.find(argv[1]);
  if (it == tests.end()) {
    std::fprintf(stderr, "%s: no test class %s (--list names them)\n", argv[0], argv[1]);
    return 2;
  }
  // Before the application object: no thread may run yet.
  auto folder = std::make_unique<drovel::testsupport::RunFolder>(QStringLiteral("app_unit_tests"));
  // QtTest sees the program's name and the options after the class.
  std::vector<char*> args{argv[0]};
  for (int i = 2; i < argc; ++i) args.push_back(argv[i]);
  int n = static_cast<int>(args.size());
  std::unique_ptr<QCoreApplication> app;
  if (it->second.app == TestApp::Gui) {
    app = std::make_unique<QGuiApplication>(n, args.data());
  } else {
    app = std::make_unique<QCoreApplication>(n, args.data());
  }
  app->setAttribute(Qt::AA_Use96Dpi, true);
  const std::unique_ptr<QObject> test = it->second.make();
  const int rc = QTest::qExec(test.get(), n, args.data());
#ifdef Q_OS_WIN
  // Under Wine a program that ran thread-pool work does not always end once
  // main returns: ExitProcess waits in the libraries' detach handlers. The
  // verdict is in by then, so the process ends here without them, once the
  // run's folder is gone.
  folder.reset();
  std::fflush(nullptr);
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(rc));
#endif
  return rc;
}
