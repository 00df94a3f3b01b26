#include "browser/origin.hpp"

#include <glib.h>

#include <algorithm>
#include <cctype>

namespace browser {
namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

constexpr std::string_view launcher_scheme = "launcher";

}  // namespace

std::string origin_of(std::string_view uri) {
  const std::string text(uri);
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "null";
  std::string out = "null";
  const char* scheme = g_uri_get_scheme(parsed);
  const char* host = g_uri_get_host(parsed);
  if (scheme && host && *host) {
    const std::string s = lower(scheme);
    out = s + "://" + lower(host);
    const int port = g_uri_get_port(parsed);
    const bool default_port = (s == "http" && port == 80) || (s == "https" && port == 443);
    if (port > 0 && !default_port) {
      out += ':';
      out += std::to_string(port);
    }
  } else if (scheme && lower(scheme) == launcher_scheme) {
    out = std::string(launcher_scheme) + "://";
  }
  g_uri_unref(parsed);
  return out;
}

OriginPolicy::OriginPolicy(std::vector<std::string> origins) {
  for (auto& o : origins) {
    std::string normal = origin_of(o);
    if (normal == "null") continue;
    if (std::find(origins_.begin(), origins_.end(), normal) == origins_.end())
      origins_.push_back(std::move(normal));
  }
}

OriginPolicy OriginPolicy::for_start_url(std::string_view start_url,
                                         std::string_view extra_origins) {
  std::vector<std::string> list{std::string(start_url)};
  std::string item;
  for (char c : extra_origins) {
    if (c == ' ' || c == ',' || c == ';' || c == '\t') {
      if (!item.empty()) list.push_back(std::move(item));
      item.clear();
    } else {
      item += c;
    }
  }
  if (!item.empty()) list.push_back(std::move(item));
  return OriginPolicy(std::move(list));
}

bool OriginPolicy::allows(std::string_view origin) const {
  const std::string prefix = std::string(launcher_scheme) + "://";
  if (origin.substr(0, prefix.size()) == prefix) return true;
  if (origin == "null") return false;
  return std::find(origins_.begin(), origins_.end(), origin) != origins_.end();
}

}  // namespace browser
