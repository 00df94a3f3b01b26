// The error page shown in place of a page that failed to load, and the engine's network error
// numbers the page reads on it.
#pragma once

#include <glib.h>

#include <string>
#include <string_view>

namespace browser {

// The number for an aborted load: no error page, the frame keeps what it shows.
inline constexpr int kNetErrorAborted = -3;

// Escapes & < > " ' for HTML text and attribute values.
std::string html_escape(std::string_view text);

// The template with every "{url}", then every "{error}", then every "{code}" replaced by the
// HTML-escaped value (the code in decimal). Replacement text is never searched again, except
// that "{code}" inside the inserted URL or error text is replaced too, as the order implies.
std::string build_error_page(std::string_view page_template, std::string_view url,
                             std::string_view error_text, int code);

// The engine's load error as the network error number the page sees (-102 connection refused,
// -105 name not resolved, -302 unknown scheme, -3 aborted, ...; -2 for anything unknown).
int net_error_from_gerror(const GError* error);

// The GError domain of the launcher scheme's own failures; the code is the network error
// number itself (for example -6 for a resource that exists but is empty).
GQuark launcher_net_error_quark();

}  // namespace browser
