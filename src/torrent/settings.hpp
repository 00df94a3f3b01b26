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

// Puts the session defaults this client starts from: deeper disk and request queues, larger
// socket buffers and more disk threads than libtorrent's own, sized for a fast local disk and
// a fast link. The page's options are applied over them.
void put_throughput_defaults(libtorrent::settings_pack& pack);

// Puts the limits of web seed (url-list) connections. libtorrent's own HTTP client fetches
// them, not the launcher's: these stand in for the download limits of other transfers. The
// page's options are applied over them.
void put_web_seed_defaults(libtorrent::settings_pack& pack);

// Number of names accepted.
int session_option_count();

}  // namespace torrent
