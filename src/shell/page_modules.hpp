// The page modules in registry order: the launcher registers exactly these, and the page API
// reference (tools/page-api-doc) is generated from the same list. Header-only, so the tool
// needs none of the shell's GTK parts.
#pragma once

#include "api/browser_api_functions.hpp"
#include "api/file_api.hpp"
#include "api/test_api.hpp"
#include "api/window_api.hpp"
#include "api/zun_api.hpp"
#include "bridge/api.hpp"
#include "patch/patcher_api.hpp"
#include "torrent/torrents_api.hpp"

#include <utility>
#include <vector>

namespace shell {

// torrent_client: where the torrent module's sessions get their client (TorrentsAPI_Impl).
inline std::vector<bridge::ModuleSpec> page_modules(
    TorrentsAPI_Impl::ClientFactory torrent_client) {
  return {api::browser_api_functions_spec(),
          TorrentsAPI_Impl::spec(std::move(torrent_client)),
          WindowAPI_Impl::spec(),
          PatcherAPI_Impl::spec(),
          api::file_api_spec(),
          ZunAPI_Impl::spec(),
          TestAPI_Impl::spec()};
}

}  // namespace shell
