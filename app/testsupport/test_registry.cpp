/*
 * Holds the map from class name to test factory, filled at static initialisation; a name
 * registered twice keeps the later entry.
 */
#include "test_main.h"

#include "test_registry.h"

namespace drovel::testsupport {

std::map<std::string, RegisteredTest>& registeredTests() {
  // Built on first use, so registrations from other files work in whatever order they initialise.
  static std::map<std::string, RegisteredTest> tests;  // filled before main() runs
  return tests;
}

bool registerTestClass(const char* name, TestApp app, std::function<std::unique_ptr<QObject>()> make) {
  registeredTests()[name] = RegisteredTest{app, std::move(make)};
  return true;
}

}  // namespace drovel::testsupport
