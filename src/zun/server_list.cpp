#include "zun/server_list.hpp"

#include "zun/log.hpp"
#include "zun/text.hpp"

#include "common/utf.hpp"
#include "net/http.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <libxml/xmlreader.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zun {
namespace {

constexpr unsigned long kEFail = 0x80004005UL;

void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    net::global_init();
  });
}

// Reader errors are the document's fault, not ours: they end the reading and go to our log.
void reader_error(void*, const char* message, xmlParserSeverities severity, xmlTextReaderLocatorPtr) {
  if (severity == XML_PARSER_SEVERITY_ERROR || severity == XML_PARSER_SEVERITY_VALIDITY_ERROR) {
    log("xml error : %s", loggable(message ? message : "").c_str());
  }
}

struct ReaderDeleter {
  void operator()(xmlTextReaderPtr r) const { xmlFreeTextReader(r); }
};

bool starts_with_declaration(std::string_view body) {
  static constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  static constexpr std::string_view kUtf16leDecl{"<\0?\0x\0m\0l\0", 10};
  static constexpr std::string_view kUtf16beDecl{"\0<\0?\0x\0m\0l", 10};
  if (body.starts_with(kUtf8Bom)) body.remove_prefix(kUtf8Bom.size());
  if (body.starts_with("\xFF\xFE") || body.starts_with("\xFE\xFF")) body.remove_prefix(2);
  return body.starts_with("<?xml") || body.starts_with(kUtf16leDecl) ||
         body.starts_with(kUtf16beDecl);
}

// The element and attribute names the list uses. The reader takes every name it reads from its
// dictionary, so each of these has one address for the whole document: a node's name is found by
// comparing addresses, not texts.
enum class Name { other, server, id, ip, port, category, name, crowdness, open, permission_mask, popup, sort, raw_name };

constexpr std::string_view spellings[] = {"",     "server",   "id",        "ip",   "port",
                                          "category",        "name",  "crowdness", "open",
                                          "permission_mask", "popup", "sort",      "raw_name"};
constexpr std::size_t name_count = sizeof spellings / sizeof spellings[0];

class Names {
 public:
  explicit Names(xmlTextReaderPtr reader) {
    for (std::size_t i = 1; i < name_count; ++i) {
      interned_[i] = xmlTextReaderConstString(reader, reinterpret_cast<const xmlChar*>(spellings[i].data()));
    }
  }

  Name find(const xmlChar* name) const {
    for (std::size_t i = 1; i < name_count; ++i) {
      if (name == interned_[i]) return static_cast<Name>(i);
    }
    // Not one of ours, or a name the reader made outside its dictionary (a namespace prefix).
    const std::string_view text(reinterpret_cast<const char*>(name));
    for (std::size_t i = 1; i < name_count; ++i) {
      if (text == spellings[i]) return static_cast<Name>(i);
    }
    return Name::other;
  }

 private:
  const xmlChar* interned_[name_count] = {};
};

// The element that texts and attributes belong to: its name, and its text for log lines.
struct Element {
  Name name = Name::other;
  std::string other;  // the text of a name that is not ours

  void set(Name n, const xmlChar* text) {
    name = n;
    if (n == Name::other) other.assign(reinterpret_cast<const char*>(text));
  }
  std::string_view text() const {
    return name == Name::other ? std::string_view(other) : spellings[static_cast<std::size_t>(name)];
  }
};

std::string_view as_view(const xmlChar* s) { return reinterpret_cast<const char*>(s); }

// False (with a log line) when a text of the document is longer than a list may carry.
bool text_fits(const Element& element, std::string_view text) {
  if (text.size() <= kMaxTextBytes) return true;
  log("text too long [%s] %d bytes", loggable(element.text()).c_str(), static_cast<int>(text.size()));
  return false;
}

std::size_t utf16_length(std::string_view utf8) { return utf::to_utf16(utf8).size(); }

void apply_value(const Element& element, std::string_view raw, ServerEnt& e) {
  const std::string_view t = trim_right(raw);
  if (t.empty()) return;
  switch (element.name) {
    case Name::id: e.info.set_id(c_strtol(t)); break;
    case Name::ip: {
      const std::string text(t);
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address_v4(text, ec);
      if (ec) throw std::runtime_error("invalid ip address [" + text + "]: " + ec.message());
      e.info.set_ip(address.to_uint());
      break;
    }
    case Name::port: e.info.set_port(static_cast<std::uint32_t>(c_strtol(t))); break;
    case Name::category: e.info.set_category(utf16le_bytes(t)); break;
    case Name::name:
      e.name = t;
      e.info.set_name(utf16le_bytes(t));
      break;
    case Name::crowdness: e.info.set_crowdness(utf16le_bytes(t)); break;
    case Name::open: e.info.set_open(utf16le_bytes(t)); break;
    case Name::permission_mask:
      e.permission_mask = c_strtoul(t);
      e.mask_given = true;
      break;
    case Name::popup: e.info.set_popup(utf16le_bytes(t)); break;
    default:
      log("Unknown value [%s]%d[%s]", loggable(element.text()).c_str(), static_cast<int>(utf16_length(t)),
          loggable(t).c_str());
  }
}

void apply_attribute(const Element& element, Name attribute, const xmlChar* attribute_text,
                     std::string_view value, ServerEnt* e) {
  const bool sort = attribute == Name::sort;
  if (sort && element.name == Name::category) {
    if (e) e->category_sort = c_strtol(value);
  } else if (sort && element.name == Name::crowdness) {
    if (e) e->crowdness_sort = c_strtol(value);
  } else if (sort && element.name == Name::open) {
    if (e) e->open_sort = c_strtol(value);
  } else if (attribute == Name::raw_name && element.name == Name::name) {
    if (e) {
      log("raw_name %s", loggable(value).c_str());
      e->info.set_raw_name(utf16le_bytes(value));
      e->raw_name = utf::to_utf16(value);
    }
  } else {
    log("Unknown attribute [%s][%s]%d[%s]", loggable(element.text()).c_str(),
        loggable(as_view(attribute_text)).c_str(), static_cast<int>(utf16_length(value)), loggable(value).c_str());
  }
}

int parse_document(std::string_view body, std::vector<ServerEnt>& out) {
  init_libraries();
  // No DTD loading, no entity substitution, no network; errors go to reader_error.
  std::unique_ptr<xmlTextReader, ReaderDeleter> reader(
      xmlReaderForMemory(body.data(), static_cast<int>(body.size()), nullptr, nullptr,
                         XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING));
  if (!reader) return fetch_reader_failed;
  xmlTextReaderSetErrorHandler(reader.get(), reader_error, nullptr);
  if (starts_with_declaration(body)) log("XmlDeclaration\n");
  const Names names(reader.get());

  int depth = 0;
  Element element;
  std::vector<ServerEnt> entries;
  // The local name of the node the reader stands on; null, after its log line, when it has none.
  const auto local_name = [&reader] {
    const xmlChar* name = xmlTextReaderConstLocalName(reader.get());
    if (!name) log("Error getting local name, error is %08lx", kEFail);
    return name;
  };
  // The value of the node the reader stands on, in text: fetch_ok, or the failure to return
  // (after its log line) when the node has none or it is longer than a text may be.
  const auto node_value = [&reader, &element](std::string_view& text) {
    const xmlChar* value = xmlTextReaderConstValue(reader.get());
    if (!value) {
      log("Error getting value, error is %08lx", kEFail);
      return fetch_reader_failed;
    }
    text = as_view(value);
    return text_fits(element, text) ? fetch_ok : fetch_unusable;
  };
  while (xmlTextReaderRead(reader.get()) == 1) {
    const int type = xmlTextReaderNodeType(reader.get());
    if (type == XML_READER_TYPE_DOCUMENT_TYPE) {
      // DTD processing is prohibited: a document type declaration ends the reading.
      log("document type declaration refused");
      break;
    }
    if (type == XML_READER_TYPE_ELEMENT) {
      const xmlChar* name = local_name();
      if (!name) return fetch_reader_failed;
      ++depth;
      element.set(names.find(name), name);
      if (element.name == Name::server) {
        if (entries.size() >= kMaxServers) {
          log("too many servers [more than %d]", static_cast<int>(kMaxServers));
          return fetch_unusable;
        }
        entries.emplace_back();
        continue;
      }
      while (xmlTextReaderMoveToNextAttribute(reader.get()) == 1) {
        const xmlChar* attribute = local_name();
        if (!attribute) return fetch_reader_failed;
        std::string_view text;
        if (const FetchResult read = node_value(text); read != fetch_ok) return read;
        apply_attribute(element, names.find(attribute), attribute, text,
                        entries.empty() ? nullptr : &entries.back());
      }
      xmlTextReaderMoveToElement(reader.get());
    } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
               type == XML_READER_TYPE_WHITESPACE ||
               type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
      std::string_view text;
      if (const FetchResult read = node_value(text); read != fetch_ok) return read;
      if (!entries.empty()) apply_value(element, text, entries.back());
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      --depth;
    }
  }

  if (depth != 0) {
    log("element not closed [%d]", depth);
    return fetch_unusable;
  }
  if (entries.empty()) {
    log("null server list");
    return fetch_unusable;
  }
  for (const ServerEnt& e : entries) {
    if (e.info.ip() == 0 || e.info.port() == 0 || !e.mask_given || e.name.empty()) {
      log("invalid server list : %s[0x%x : %d, %s]", loggable(e.name).c_str(), e.info.ip(),
          static_cast<int>(e.info.port()), e.mask_given ? "perm_set" : "perm_not_set");
      return fetch_unusable;
    }
  }
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].order_key = static_cast<std::int32_t>(i + 1);
  }
  out = std::move(entries);
  return 0;
}

// Like the socket timeouts of a plain HTTP client: 10 s to connect, 10 s without data; and 30 s
// for the whole answer, so neither the page's start nor the game's list request waits longer.
net::Limits list_limits() {
  net::Limits limits;
  limits.connect = std::chrono::seconds(10);
  limits.stall_time = std::chrono::seconds(10);
  limits.stall_bytes_per_second = 1;
  limits.total = std::chrono::seconds(30);
  limits.max_body = kMaxBodyBytes;
  limits.max_redirects = 5;
  return limits;
}

}  // namespace

ServerEnt::ServerEnt() {
  info.set_category("");
  info.set_name("");
  info.set_crowdness("");
  info.set_open("");
  info.set_popup("");
  info.set_ip(0);
  info.set_port(0);
}

int parse_server_list(std::string_view body, std::vector<ServerEnt>& out) {
  if (body.size() > kMaxBodyBytes) return fetch_body_failed;
  try {
    return parse_document(body, out);
  } catch (const std::exception& e) {
    log("sls parse exception : %s", loggable(e.what()).c_str());
    return fetch_unusable;
  }
}

int http_get(const std::string& url, std::string& body, const net::Cancel* cancel) {
  body.clear();
  if (url.empty()) return fetch_no_request;
  init_libraries();
  net::Request request;
  request.url = url;
  request.limits = list_limits();
  request.cancel = cancel;
  request.decompress = false;
  request.body_wanted = [](long status) { return status == 200; };  // only a 200 body is kept
  const net::Result result = net::get_body(request, body);
  if (result.error == net::kFileTooBig) {
    body.clear();
    return fetch_body_failed;
  }
  if (result.error != 0 || result.status <= 0) {
    // A response whose body broke off still reports its status; no response at all is 0.
    if (result.status > 0 && result.status != 200) return static_cast<int>(result.status);
    body.clear();
    return fetch_no_request;
  }
  if (result.status != 200) body.clear();
  return static_cast<int>(result.status);
}

void read_char_counts(std::string_view answer, CharCounts& cc) {
  std::size_t bar = answer.find('|');
  cc.last_server_id = bar == std::string_view::npos ? 0 : c_strtol(answer.substr(0, bar), 10);
  cc.counts.clear();
  if (bar == std::string_view::npos) return;
  std::string_view rest = answer.substr(bar + 1);
  while ((bar = rest.find('|')) != std::string_view::npos) {
    const std::string_view piece = rest.substr(0, bar);
    rest.remove_prefix(bar + 1);
    if (piece.empty()) break;
    const std::size_t comma = piece.find(',');
    const std::int32_t id = comma == std::string_view::npos ? 0 : c_strtol(piece.substr(0, comma), 10);
    const std::int32_t count =
        c_strtol(comma == std::string_view::npos ? piece : piece.substr(comma + 1), 10);
    cc.counts[id] = count;
  }
}

int ServerList::fetch() {
  std::string body;
  const int status = http_get(url, body, cancel_.get());
  if (status != fetch_ok) return status;
  std::vector<ServerEnt> entries;
  const int parsed = parse_server_list(body, entries);
  if (parsed != 0) return parsed;
  servers = std::move(entries);
  fetched_at = clock();
  return fetch_ok;
}

std::string ServerList::build_arbiter(std::int32_t column, bool refresh,
                                      const std::function<std::string()>& ask_char_counts) {
  if (refresh || fetched_at == 0 || clock() - fetched_at > cache_seconds) fetch();

  const std::string answer = ask_char_counts ? ask_char_counts() : std::string();
  if (answer.empty()) {
    log("CharCnt failed");
  } else {
    log("CharCnt [%s]", loggable(answer).c_str());
    read_char_counts(answer, char_counts);
  }
  log("CharCnt passed");

  // The user's characters per group of servers (id / 10000).
  std::map<std::int32_t, std::int64_t> group_sums;
  for (const auto& [server, count] : char_counts.counts) group_sums[server / 10000] += count;

  for (ServerEnt& e : servers) {
    std::uint32_t flags = user_permission;
    const std::int32_t id = e.info.id();
    const auto group = group_sums.find(id / 10000);
    const std::int64_t sum = group == group_sums.end() ? 0 : group->second;
    const std::int32_t count = count_for(id);
    if ((e.permission_mask & 1) && !(flags & 1) && count > 0) flags |= 1;
    if ((e.permission_mask & 2) && !(flags & 2) && sum == count) flags |= 2;
    log("User perm %x %x", flags, e.permission_mask);
    e.info.set_permitted((e.permission_mask & ~flags) == 0 ? 1 : 0);
  }

  for (ServerEnt& e : servers) {
    const std::int32_t count = count_for(e.info.id());
    if (count != 0) e.order_key = static_cast<std::int32_t>(0U - static_cast<std::uint32_t>(count));
    if (e.info.id() == char_counts.last_server_id) e.order_key = -(1 << 30);
  }

  sort_state = column == sort_state ? -sort_state : column;
  const bool ascending = sort_state > 0;
  // A stable sort of positions, then one move of each entry into its place.
  std::vector<std::size_t> order(servers.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto ordered = [ascending](const auto& a, const auto& b) { return ascending ? a < b : b < a; };
  const auto by = [&](auto key) {
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return ordered(key(servers[a]), key(servers[b]));
    });
  };
  switch (column) {
    case 1: by([](const ServerEnt& e) { return e.category_sort; }); break;
    case 2: by([](const ServerEnt& e) -> const std::u16string& { return e.raw_name; }); break;
    case 3: by([](const ServerEnt& e) { return e.crowdness_sort; }); break;
    case 4: by([](const ServerEnt& e) { return e.open_sort; }); break;
    default:
      std::stable_sort(order.begin(), order.end(), [&](std::size_t ia, std::size_t ib) {
        const ServerEnt& a = servers[ia];
        const ServerEnt& b = servers[ib];
        if (a.order_key != b.order_key) return a.order_key < b.order_key;
        if (a.crowdness_sort != b.crowdness_sort) return a.crowdness_sort < b.crowdness_sort;
        return a.raw_name < b.raw_name;
      });
  }
  std::vector<ServerEnt> sorted;
  sorted.reserve(servers.size());
  for (std::size_t i : order) sorted.push_back(std::move(servers[i]));
  servers = std::move(sorted);

  // The message's bytes are its servers, each written as the repeated field, then its other
  // fields: written here straight from the stored servers instead of from copies of them.
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    proto_ServerList::ServerList_ServerInfo named;
    for (const ServerEnt& e : servers) {
      const proto_ServerList::ServerList_ServerInfo* info = &e.info;
      const std::int32_t count = count_for(e.info.id());
      if (count != 0) {
        named = e.info;
        named.mutable_name()->append(utf16le_bytes(" (" + std::to_string(count) + ")"));
        info = &named;
      }
      info->ByteSizeLong();  // the size written before the server
      google::protobuf::internal::WireFormatLite::WriteMessage(
          proto_ServerList::ServerList::kServersFieldNumber, *info, &coded);
    }
  }
  proto_ServerList::ServerList rest;
  rest.set_last_server_id(char_counts.last_server_id);
  rest.set_sort_column(column);
  rest.AppendPartialToString(&bytes);
  return bytes;
}

}  // namespace zun
