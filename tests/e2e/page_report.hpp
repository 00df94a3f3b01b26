// Checks shared by the end-to-end tests that load the pages in tests/e2e/pages: a page's report
// (one "ok ..." line per passed check) and log-line matching.
#pragma once

#include "e2e/http_server.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>

namespace e2e {

inline const std::filesystem::path& test_pages() {
  static const std::filesystem::path pages =
      std::filesystem::path(LAUNCHER_SOURCE_DIR) / "tests/e2e/pages";
  return pages;
}

// The "ok ..." lines of the report `name` with this body, counted; every other line is a
// failure of the test.
inline std::size_t passed_lines(const std::string& name, const std::string& body) {
  std::istringstream in(body);
  std::size_t passed = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("ok ", 0) == 0)
      ++passed;
    else
      ADD_FAILURE() << name << ": " << line;
  }
  return passed;
}

// Checks the report `name` that the page posts within `wait` (a safety bound for a loaded
// machine, not a timing goal): every line "ok ..." and at least min_checks of them.
inline void expect_report(HttpServer& server, const std::string& name, std::size_t min_checks,
                          std::chrono::milliseconds wait = std::chrono::seconds(45)) {
  const auto body = server.wait_report(name, wait);
  ASSERT_TRUE(body) << "no report " << name;
  EXPECT_GE(passed_lines(name, *body), min_checks) << name;
}

// A log-line predicate: the line starts with `prefix`.
inline auto starts_with(std::string prefix) {
  return [prefix](const std::string& line) { return line.rfind(prefix, 0) == 0; };
}

}  // namespace e2e
