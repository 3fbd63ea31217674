// The bound of QtTest's waiting checks in the app's tests. A wait for an
// event is bounded generously: a loaded or small machine must not fail a
// test that only waits. QtTest's own QTRY_* default is 5 s; these checks
// return as soon as their condition holds, so only a failure takes longer.
#pragma once

#include <QtTest>

#define DROVEL_TEST_WAIT_MS 30000
#undef QTRY_VERIFY
#undef QTRY_VERIFY2
#undef QTRY_COMPARE
#define QTRY_VERIFY(expr) QTRY_VERIFY_WITH_TIMEOUT(expr, DROVEL_TEST_WAIT_MS)
#define QTRY_VERIFY2(expr, messageExpression) QTRY_VERIFY2_WITH_TIMEOUT(expr, messageExpression, DROVEL_TEST_WAIT_MS)
#define QTRY_COMPARE(expr, expected) QTRY_COMPARE_WITH_TIMEOUT(expr, expected, DROVEL_TEST_WAIT_MS)
