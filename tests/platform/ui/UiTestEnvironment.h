#pragma once

#include <functional>

#include "platform/ui/Application.h"

namespace orvalis::test {

// The test program's one application, created before the first test.
Application& uiApplication();

// Runs the toolkit's loop (and with it the main run loop) until `done`
// answers true or `seconds` of real time pass; answers done().
bool runUiUntil(const std::function<bool()>& done, double seconds = 10.0);

}  // namespace orvalis::test
