#include "common/error.hpp"
#include "common/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace {

TEST(ErrorTest, ErrnoToWindowsValues) {
  testing_support::TempDir dir;
  struct Case {
    int err;
    std::filesystem::path path;
    int value;
  };
  const Case cases[] = {
      {0, {}, 0},
      {ENOENT, {}, 2},
      {ENOENT, dir / "file", 2},               // folder exists: the file is missing
      {ENOENT, dir / "nofolder/file", 3},      // folder missing: the path is
      {ENOTDIR, {}, 3},
      {EACCES, {}, 5},
      {EPERM, {}, 5},
      {EEXIST, {}, 80},
      {EBUSY, {}, 32},
      {ETXTBSY, {}, 32},
      {ENOSPC, {}, 112},
      {ENOTEMPTY, {}, 145},
      {ENAMETOOLONG, {}, 206},
      {EBADF, {}, 6},
      {EINVAL, {}, 87},
      {EIO, {}, 1117},
      {EPROTO, {}, 31},                        // anything unmapped: general failure
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(common::windows_error_from_errno(c.err, c.path), c.value);
    const auto code = common::system_error_code(c.err, c.path);
    EXPECT_EQ(code.value(), c.value);
    EXPECT_STREQ(code.category().name(), "system");
  }
}

TEST(ErrorTest, CategoriesAndMessages) {
  EXPECT_EQ(common::win_error_code(2).message(), "The system cannot find the file specified.");
  EXPECT_EQ(common::win_error_code(161).message(), "The specified path is invalid.");
  EXPECT_EQ(common::win_error_code(99999).message(), "Unknown error 99999.");
  EXPECT_STREQ(common::net_category().name(), "net");
  EXPECT_EQ(common::net_error_code(-102).message(), "-102");
  EXPECT_EQ(common::net_error_code(404).message(), "404");
  try {
    common::throw_error(common::win_error_code(5), "file.open");
    FAIL();
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code().value(), 5);
    EXPECT_EQ(&e.code().category(), &common::system_category());
  }
}

}  // namespace
