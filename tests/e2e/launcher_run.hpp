// The end-to-end tests' name for the shared launcher driver of tests/testing: one launcher of
// its own installation, its event record and an orderly stop.
#pragma once

#include "testing/launcher_install.hpp"

namespace e2e {

using testing_support::LauncherRun;

}  // namespace e2e
