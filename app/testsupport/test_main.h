// How an app unit-test file ends: DROVEL_TEST_MAIN(Class) (a QGuiApplication
// around the test, as QTEST_MAIN) or DROVEL_TEST_GUILESS_MAIN(Class) (a
// QCoreApplication, as QTEST_GUILESS_MAIN). Instead of a main() of its own,
// the class is registered with the one program all unit-test files link
// into, app_unit_tests, which runs one class per process:
//   app_unit_tests --list            the registered classes
//   app_unit_tests Class [options]   QtTest's own options, e.g. a function
#pragma once

#include <QObject>
#include <QtTest>

#include <functional>
#include <memory>

#include "testsupport/test_waits.h"

namespace drovel::testsupport {

enum class TestApp { Core, Gui };

// Called by the macros below at static initialisation; the result only
// gives the registration a variable to live in.
bool registerTestClass(const char* name, TestApp app, std::function<std::unique_ptr<QObject>()> make);

}  // namespace drovel::testsupport

#define DROVEL_TEST_REGISTER_(Class, App)                                                  \
  [[maybe_unused]] static const bool drovel_test_registered_##Class =                      \
      ::drovel::testsupport::registerTestClass(#Class, App, [] { return std::unique_ptr<QObject>(new Class); });
#define DROVEL_TEST_MAIN(Class) DROVEL_TEST_REGISTER_(Class, ::drovel::testsupport::TestApp::Gui)
#define DROVEL_TEST_GUILESS_MAIN(Class) DROVEL_TEST_REGISTER_(Class, ::drovel::testsupport::TestApp::Core)
