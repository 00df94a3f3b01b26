// The one check for an activation token handed to the launcher from outside (a second start's
// environment and request, the tray host's ProvideXdgActivationToken), before GTK or the
// compositor sees it.
#pragma once

#include <cstddef>
#include <string_view>

namespace shell {

inline constexpr std::size_t kMaxActivationToken = 256;

// A plain token: 1 to kMaxActivationToken printable ASCII characters, no spaces, no controls.
// Anything else is dropped (the window is still restored, only without the token).
inline bool is_activation_token(std::string_view token) {
  if (token.empty() || token.size() > kMaxActivationToken) return false;
  for (char c : token)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

}  // namespace shell
