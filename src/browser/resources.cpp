/*
 * Serves the built-in resource bundle. A URL is cut to what follows its last ':' or '/', that name
 * is looked up in lower case under /launcher/ in the compiled GResource, and a content type is
 * chosen from its extension.
 */
#include "browser/resources.hpp"

#include "common/ascii.hpp"

#include <gio/gio.h>

extern "C" GResource* launcher_resources_get_resource(void);

namespace browser {
namespace {

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string resource_name_from_url(std::string_view url) {
  const auto cut = url.find_last_of(":/");
  return std::string(cut == std::string_view::npos ? url : url.substr(cut + 1));
}

std::optional<std::string> find_resource(std::string_view name) {
  // An embedded NUL would cut the C-string path short and look up a different name.
  if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string path = "/launcher/" + common::ascii_lower(name);
  GBytes* bytes = g_resource_lookup_data(launcher_resources_get_resource(), path.c_str(),
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // GLib may return a null pointer for an empty resource; that case yields "" instead of reading
  // through it.
  std::string out(data ? data : "", size);
  g_bytes_unref(bytes);
  return out;
}

std::string lookup_resource(std::string_view url) {
  auto found = find_resource(resource_name_from_url(url));
  return found ? std::move(*found) : std::string(kResourceNotFoundText);
}

const char* content_type_for(std::string_view name) {
  const std::string lower = common::ascii_lower(name);
  static constexpr std::pair<std::string_view, const char*> types[] = {
      {".html", "text/html"}, {".htm", "text/html"},      {".png", "image/png"},
      {".css", "text/css"},   {".js", "text/javascript"}, {".ttf", "font/ttf"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"},   {".eot", "application/vnd.ms-fontobject"},
  };
  // Matched on the lowercased name, so ".PNG" counts; ".woff" cannot catch "x.woff2" because the
  // extension must end the name.
  for (const auto& [ext, type] : types)
    if (ends_with(lower, ext)) return type;
  return "text/html";
}

}  // namespace browser
