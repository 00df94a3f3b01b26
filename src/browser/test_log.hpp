// The event record of end-to-end tests. When the environment variable LAUNCHER_TEST_LOG names a
// file, the browser host appends one line per event ("kind<TAB>text"; line breaks in the text
// become spaces) and pop-ups that would open in the user's browser are recorded there instead,
// and alerts are recorded and closed at once. Without the variable nothing is recorded.
#pragma once

#include <string_view>

namespace browser {

bool test_log_enabled();
void test_log(std::string_view kind, std::string_view text);

}  // namespace browser
