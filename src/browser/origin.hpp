// Which frames get the page's `launcher` object: frames whose origin is the start page's origin,
// any page of the launcher scheme, and the origins launcher.ini allows in [security] origins.
// A file: start page allows the documents of its own folder and the folders below it, and no
// other file: document.
//
// Engine-free; used by the UI process and by the web extension alike.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace browser {

// The web origin of a URI: "scheme://host[:port]" with scheme and host in lower case and the
// scheme's default port left out (http 80, https 443), or "null" for URIs without a host
// (about:blank, data:, srcdoc documents). "launcher:" URIs give "launcher://" plus their host part;
// local "file:" URIs give "file://" and the file's folder with a trailing slash.
std::string origin_of(std::string_view uri);

class OriginPolicy {
 public:
  OriginPolicy() = default;
  // Origins as written by origin_of; entries that are not URIs or are "null" are dropped, so a
  // frame without a real origin is never allowed through the list.
  explicit OriginPolicy(std::vector<std::string> origins);

  // The start page's origin plus the [security] origins value of launcher.ini (origins or URLs
  // separated by spaces, commas or semicolons; file: URLs there are ignored).
  static OriginPolicy for_start_url(std::string_view start_url, std::string_view extra_origins);

  // True for the launcher scheme, for the origins of the list and for file: folders at or below
  // a folder of the list.
  bool allows(std::string_view origin) const;

  const std::vector<std::string>& origins() const { return origins_; }

 private:
  std::vector<std::string> origins_;
};

}  // namespace browser
