// The launcher's built-in content: a GResource bundle compiled into the executable and served
// through the "launcher" scheme. Names are matched without regard to case.
//
// Thread-safe: the bundle is read only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace browser {

// The text served for a name that matches no resource (20 bytes, no terminator).
inline constexpr std::string_view kResourceNotFoundText = "(resource not found)";

// The resource name in a URL: everything after its last ':' or '/', or the whole URL when it
// has neither. A query or fragment stays part of the name.
std::string resource_name_from_url(std::string_view url);

// The bytes of the named resource (case ignored), or nothing when there is none.
std::optional<std::string> find_resource(std::string_view name);

// The lookup of the scheme and the error page: the bytes of the resource the URL names, or
// kResourceNotFoundText when it names none. An existing but empty resource gives "".
std::string lookup_resource(std::string_view url);

// The content type for a resource name, from its extension; "text/html" for anything unknown.
const char* content_type_for(std::string_view name);

}  // namespace browser
