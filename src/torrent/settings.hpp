// Session options by the names the page knows (libtorrent 1.0's session_settings fields).
#pragma once

#include <libtorrent/settings_pack.hpp>

#include <string>

namespace torrent {

// Puts option `name` with the page's value into pack. The value is converted by the option's
// page type (integer: truncated toward zero; boolean: non-zero is true; the four ratios are
// stored multiplied by 100, as this libtorrent keeps them). Names this libtorrent no longer
// has are accepted and change nothing (returns false). Any other name throws
// std::invalid_argument("name").
bool put_session_option(libtorrent::settings_pack& pack, const std::string& name, double value);

// Number of names accepted.
int session_option_count();

}  // namespace torrent
