/*
 * Serves the page module's patch functions, turning each page call into a call on the one held
 * patcher. The constructor fixes the game root and reads the trust policy once. The function table
 * binds the four async names to member functions. open() builds a patcher over an archive opened
 * beneath the root and passes it the stop flag and the policy. process() and name() reach the held
 * patcher through current(), which throws while none is held, and close() drops it.
 */
#include "patch/patcher_api.hpp"

#include "common/beneath.hpp"
#include "common/error.hpp"
#include "common/game_paths.hpp"
#include "common/text.hpp"

#include <boost/system/system_error.hpp>

#include <sys/stat.h>

#include <stdexcept>

using bridge::CallKind;

// An empty game_root in the context falls back to common::game_root().
PatcherAPI_Impl::PatcherAPI_Impl(const bridge::ModuleContext& context)
    : game_root_(context.game_root.empty() ? common::game_root() : context.game_root),
      policy_(trust::configured_policy()) {}

const bridge::FunctionTable& PatcherAPI_Impl::functions() {
  // Function-local static: built on the first call and shared by every later call.
  static const bridge::FunctionTable table = {
      bridge::fn("patch.open", "fileName",
                 "Open patch file. Returns number of elements (as Promise)", CallKind::async,
                 &PatcherAPI_Impl::open),
      bridge::fn("patch.close", "", "Close patch file", CallKind::async, &PatcherAPI_Impl::close),
      bridge::fn("patch.process", "index", "Process patch item with given index", CallKind::async,
                 &PatcherAPI_Impl::process),
      bridge::fn("patch.name", "index", "Returns name of patch item with given index (as Promise)",
                 CallKind::async, &PatcherAPI_Impl::name),
  };
  return table;
}

int PatcherAPI_Impl::open(const std::string& file_name) {
  if (patcher_) throw std::runtime_error("patch already opened");
  // Read beneath the root like every page path: no link out of it, no FIFO to block on.
  boost::system::error_code ec;
  struct stat st {};
  common::FileHandle archive = common::open_page_file_for_reading(game_root_, file_name, st, ec);
  if (!archive) throw boost::system::system_error(ec, "zip.open");
  // The patcher is stored only after its open() returns, so a throwing open leaves none held and
  // the page may call open again.
  auto patcher = patch::create_patcher(game_root_, &stopping_, &policy_);
  const int count = patcher->open(std::move(archive));
  patcher_ = std::move(patcher);
  return count;
}

void PatcherAPI_Impl::close() {
  patcher_.reset();
}

void PatcherAPI_Impl::shutdown() {
  // Leaves patcher_ alone, since that belongs to bg_thread. Only the flag itself is read, so
  // relaxed ordering carries all that is needed.
  stopping_.store(true, std::memory_order_relaxed);
}

patch::Patcher& PatcherAPI_Impl::current() {
  if (!patcher_) throw std::runtime_error("patch not opened");
  return *patcher_;
}

void PatcherAPI_Impl::process(int index) {
  current().process(index);
}

std::string PatcherAPI_Impl::name(int index) {
  // The patcher gives names as UTF-16, and the page receives UTF-8.
  return common::utf16_to_utf8(current().name(index));
}
