#include "common/error.hpp"
#include "testing/temp_dir.hpp"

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
      {ENOENT, dir / "file", 2},           // folder exists: the file is missing
      {ENOENT, dir / "nofolder/file", 3},  // folder missing: the path is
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
      {EROFS, {}, 5},
      {EISDIR, {}, 5},
      {EDQUOT, {}, 112},
      {EFBIG, {}, 112},
      {ENOMEM, {}, 8},
      {EMFILE, {}, 4},
      {ENFILE, {}, 4},
      {EPIPE, {}, 109},
      {ENOTSUP, {}, 50},
      {EXDEV, {}, 50},
      {EMLINK, {}, 1142},
      {ETIMEDOUT, {}, 1460},
      {ECANCELED, {}, 995},
      {ELOOP, {}, 123},
      {ENOTDIR, dir / "nofolder/file", 3},
      {EPROTO, {}, 31},      // anything unmapped: general failure
      {EADDRINUSE, {}, 31},  // socket values are the torrent client's own
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    EXPECT_EQ(common::windows_error_from_errno(c.err, c.path), c.value);
    const auto code = common::system_error_code(c.err, c.path);
    EXPECT_EQ(code.value(), c.value);
    EXPECT_STREQ(code.category().name(), "system");
  }
}

TEST(ErrorTest, WindowsValuesBackToErrno) {
  struct Case {
    int value;
    int err;  // 0: no errno stands for the value
  };
  const Case cases[] = {
      {2, ENOENT},
      {3, ENOENT},
      {4, EMFILE},
      {5, EACCES},
      {6, EBADF},
      {8, ENOMEM},
      {14, ENOMEM},
      {29, EIO},
      {30, EIO},
      {32, ETXTBSY},
      {39, ENOSPC},
      {50, ENOTSUP},
      {80, EEXIST},
      {87, EINVAL},
      {109, EPIPE},
      {112, ENOSPC},
      {145, ENOTEMPTY},
      {170, EBUSY},
      {183, EEXIST},
      {206, ENAMETOOLONG},
      {267, ENOTDIR},
      {995, ECANCELED},
      {1117, EIO},
      {1142, EMLINK},
      {1460, ETIMEDOUT},
      {10013, EACCES},
      {10048, EADDRINUSE},
      {10049, EADDRNOTAVAIL},
      {0, 0},
      {11, 0},
      {13, 0},
      {23, 0},
      {31, 0},
      {38, 0},
      {111, 0},
      {123, 0},
      {131, 0},
      {161, 0},
      {99999, 0},
      {-1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(common::errno_from_windows_error(c.value), c.err);
  }
}

// The errno a value maps back to maps forward to the same value, wherever the forward map can
// give that value at all: the two directions come from one table and must not drift apart.
TEST(ErrorTest, BothWaysAgree) {
  testing_support::TempDir dir;
  const int errnos[] = {ENOENT,  ENOTDIR, EACCES, EPERM,     EROFS,     EISDIR,    EEXIST,
                        EBUSY,   ETXTBSY, ENOSPC, EDQUOT,    EFBIG,     ENOTEMPTY, ENAMETOOLONG,
                        EBADF,   ENOMEM,  EMFILE, ENFILE,    EINVAL,    EIO,       EPIPE,
                        ENOTSUP, EXDEV,   EMLINK, ETIMEDOUT, ECANCELED, ELOOP};
  for (const int err : errnos) {
    SCOPED_TRACE(err);
    const int value = common::windows_error_from_errno(err);
    ASSERT_NE(value, common::win_gen_failure);
    const int back = common::errno_from_windows_error(value);
    if (back == 0) continue;  // a value no errno stands for (an invalid name)
    // ENOENT stands for "path not found" too: forward, it gives 3 when the folder is missing.
    const std::filesystem::path path =
        value == common::win_path_not_found ? dir / "nofolder/file" : std::filesystem::path();
    EXPECT_EQ(common::windows_error_from_errno(back, path), value);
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
