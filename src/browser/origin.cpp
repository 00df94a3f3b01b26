/*
 * Reduces URIs to origin strings and decides from a list of them which frames may use the launcher
 * object. origin_of parses with GLib and yields "null" for anything without a usable origin.
 * OriginPolicy passes its list through origin_of once, so allows compares its argument to those
 * entries by exact match, except that file origins match by folder prefix.
 */
#include "browser/origin.hpp"

#include "common/ascii.hpp"

#include <glib.h>

#include <algorithm>

namespace browser {
namespace {

constexpr std::string_view kLauncherScheme = "launcher";
constexpr std::string_view kFilePrefix = "file://";

}  // namespace

std::string origin_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  // A string GLib cannot parse has no origin, just like a URI that falls through all three
  // branches below.
  if (!parsed) return "null";
  std::string out = "null";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && common::ascii_lower(scheme) == "file") {
    // The folder of a local file; a path that still has "." or ".." segments has none.
    const std::string path = g_uri_get_path(parsed);
    const auto slash = path.rfind('/');
    // Wrapping the path in slashes catches dot segments at either end too: "/a/.." becomes
    // "//a/../", which contains "/../".
    const bool dots = ("/" + path + "/").find("/./") != std::string::npos ||
                      ("/" + path + "/").find("/../") != std::string::npos;
    if ((!host || !*host) && !dots && !path.empty() && path[0] == '/')
      out = std::string(kFilePrefix) + path.substr(0, slash + 1);
  } else if (scheme && host && *host) {
    const std::string s = common::ascii_lower(scheme);
    out = s + "://" + common::ascii_lower(host);
    const int port = g_uri_get_port(parsed);
    const bool default_port = (s == "http" && port == 80) || (s == "https" && port == 443);
    if (port > 0 && !default_port) {
      out += ':';
      out += std::to_string(port);
    }
  } else if (scheme && common::ascii_lower(scheme) == kLauncherScheme) {
    out = std::string(kLauncherScheme) + "://";
  }
  g_uri_unref(parsed);
  return out;
}

OriginPolicy::OriginPolicy(std::vector<std::string> origins) {
  for (auto& o : origins) {
    std::string normal = origin_of(o);
    if (normal == "null") continue;
    // Entries that normalize alike are kept once, in first-seen order.
    if (std::find(origins_.begin(), origins_.end(), normal) == origins_.end())
      origins_.push_back(std::move(normal));
  }
}

OriginPolicy OriginPolicy::for_start_url(std::string_view start_url,
                                         std::string_view extra_origins) {
  std::vector<std::string> list{std::string(start_url)};
  std::string item;
  // Of file URLs only the start page's own folder: listed file URLs are dropped.
  auto add = [&list](std::string& text) {
    // Items left empty by adjacent separators are skipped; the start URL was added above without
    // this check, file URL or not.
    if (!text.empty() && origin_of(text).rfind(kFilePrefix, 0) != 0) list.push_back(text);
    text.clear();
  };
  for (char c : extra_origins) {
    if (c == ' ' || c == ',' || c == ';' || c == '\t')
      add(item);
    else
      item += c;
  }
  add(item);
  return OriginPolicy(std::move(list));
}

bool OriginPolicy::allows(std::string_view origin) const {
  const std::string prefix = std::string(kLauncherScheme) + "://";
  if (origin.substr(0, prefix.size()) == prefix) return true;
  if (origin == "null") return false;
  if (origin.substr(0, kFilePrefix.size()) == kFilePrefix)
    return std::any_of(origins_.begin(), origins_.end(), [origin](const std::string& folder) {
      return folder.rfind(kFilePrefix, 0) == 0 && origin.substr(0, folder.size()) == folder;
    });
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

}  // namespace browser
