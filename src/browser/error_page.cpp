/*
 * Builds the error page shown for a failed load and turns GLib, GIO and WebKit load errors into
 * the network error numbers that page reads. build_error_page escapes the URL and the error text
 * with html_escape before it inserts them, then runs three replace_all passes in a fixed order.
 * net_error_from_gerror checks the launcher scheme's own domain first and passes its code through
 * unchanged. It then tries the WebKit network, WebKit policy, GIO, resolver and TLS domains, and
 * falls back to -2.
 */
#include "browser/error_page.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

namespace browser {
namespace {

// Replaces every occurrence of key in text; the inserted text is not searched again.
std::string replace_all(std::string_view text, std::string_view key, std::string_view value) {
  // The output scans only the original text, so an inserted value never produces a new match. For
  // example, "a{url}b" with key "{url}" and value "X" gives "aXb".
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const auto hit = text.find(key, pos);
    if (hit == std::string_view::npos) break;
    // Appends the untouched span between the previous match and this hit, then the value.
    out.append(text, pos, hit - pos).append(value);
    pos = hit + key.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      // Every other byte, including the bytes of UTF-8 sequences, is copied as it is.
      default:
        out += c;
    }
  }
  return out;
}

std::string build_error_page(std::string_view page_template, std::string_view url,
                             std::string_view error_text, int code) {
  // Escaping first means a URL such as "a<b" goes in as "a&lt;b", so the inserted text cannot add
  // markup.
  std::string page = replace_all(page_template, "{url}", html_escape(url));
  page = replace_all(page, "{error}", html_escape(error_text));
  // The code goes in unescaped, because std::to_string of an int yields only digits and a minus
  // sign.
  return replace_all(page, "{code}", std::to_string(code));
}

GQuark launcher_net_error_quark() {
  return g_quark_from_static_string("launcher-net-error-quark");
}

int net_error_from_gerror(const GError* error) {
  // A missing error is treated like an unknown one.
  if (!error) return -2;
  // The launcher scheme already stores the page's number as the code.
  if (error->domain == launcher_net_error_quark()) return error->code;
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    switch (error->code) {
      // A cancellation in any domain maps to kNetErrorAborted, so the frame keeps what it shows
      // and no error page appears.
      case WEBKIT_NETWORK_ERROR_CANCELLED:
        return kNetErrorAborted;
      case WEBKIT_NETWORK_ERROR_UNKNOWN_PROTOCOL:
        return -302;
      case WEBKIT_NETWORK_ERROR_FILE_DOES_NOT_EXIST:
        return -6;
      case WEBKIT_NETWORK_ERROR_TRANSPORT:
        return -2;
      default:
        return -2;
    }
  }
  if (error->domain == WEBKIT_POLICY_ERROR) {
    switch (error->code) {
      case WEBKIT_POLICY_ERROR_CANNOT_SHOW_URI:
        return -302;
      case WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE:
        return kNetErrorAborted;
      case WEBKIT_POLICY_ERROR_CANNOT_USE_RESTRICTED_PORT:
        return -312;  // unsafe port
      default:
        return -2;
    }
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CONNECTION_REFUSED:
        return -102;
      case G_IO_ERROR_TIMED_OUT:
        return -7;
      case G_IO_ERROR_CANCELLED:
        return kNetErrorAborted;
      case G_IO_ERROR_HOST_UNREACHABLE:
        return -109;  // address unreachable
      case G_IO_ERROR_NETWORK_UNREACHABLE:
        return -109;
      case G_IO_ERROR_CONNECTION_CLOSED:
        return -100;
      case G_IO_ERROR_NOT_FOUND:
        return -6;
      case G_IO_ERROR_PERMISSION_DENIED:
        return -10;  // access denied
      default:
        return -2;
    }
  }
  if (error->domain == G_RESOLVER_ERROR) return -105;
  if (error->domain == G_TLS_ERROR) return -107;  // SSL protocol error
  return -2;
}

}  // namespace browser
