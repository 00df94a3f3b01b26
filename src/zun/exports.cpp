// The three exports of libzun.so. Nothing is thrown across them.
#include "zun/library.hpp"
#include "zun/log.hpp"

#include <exception>

// Gives each function below C linkage and default visibility, so callers of the shared library
// find it by its plain name.
#define ZUN_EXPORT extern "C" __attribute__((visibility("default")))

// Any exception from library_init is logged, and the call then returns 0 instead.
ZUN_EXPORT int zun_init(zun_page_callback page_callback, void* callback_context) {
  try {
    return zun::library_init(page_callback, callback_context);
  } catch (const std::exception& e) {
    zun::log("zun_init failed: %s", e.what());
  } catch (...) {
    zun::log("zun_init failed");
  }
  return 0;
}

// An exception while running the command is logged and swallowed; the caller gets no sign of it.
ZUN_EXPORT void zun_command(const char* command) {
  try {
    zun::library_command(command);
  } catch (const std::exception& e) {
    zun::log("zun_command failed: %s", e.what());
  } catch (...) {
    zun::log("zun_command failed");
  }
}

ZUN_EXPORT int zun_shutdown(void) {
  try {
    return zun::library_shutdown();
  } catch (const std::exception& e) {
    zun::log("zun_shutdown failed: %s", e.what());
  } catch (...) {
    zun::log("zun_shutdown failed");
  }
  return 0;
}
