// The classes that DROVEL_TEST_MAIN registered, for the runner's main().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "test_main.h"

namespace drovel::testsupport {

struct RegisteredTest {
  TestApp app = TestApp::Gui;
  std::function<std::unique_ptr<QObject>()> make;
};

std::map<std::string, RegisteredTest>& registeredTests();

}  // namespace drovel::testsupport
