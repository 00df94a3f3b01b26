#include "zun/server_list_document.hpp"

#include "zun/log.hpp"
#include "zun/text.hpp"

#include "common/utf.hpp"

#include <boost/asio/ip/address_v4.hpp>
#include <libxml/xmlreader.h>

#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace zun {
namespace {

constexpr unsigned long kEFail = 0x80004005UL;

void init_parser() {
  static std::once_flag once;
  std::call_once(once, [] { xmlInitParser(); });
}

// Reader errors are the document's fault, not ours: they end the reading and go to our log.
void reader_error(void*, const char* message, xmlParserSeverities severity,
                  xmlTextReaderLocatorPtr) {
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
enum class Name {
  other,
  server,
  id,
  ip,
  port,
  category,
  name,
  crowdness,
  open,
  permission_mask,
  popup,
  sort,
  raw_name
};

constexpr std::string_view spellings[] = {
    "",     "server",          "id",    "ip",   "port",    "category", "name", "crowdness",
    "open", "permission_mask", "popup", "sort", "raw_name"};
constexpr std::size_t name_count = sizeof spellings / sizeof spellings[0];

class Names {
 public:
  explicit Names(xmlTextReaderPtr reader) {
    for (std::size_t i = 1; i < name_count; ++i) {
      interned_[i] =
          xmlTextReaderConstString(reader, reinterpret_cast<const xmlChar*>(spellings[i].data()));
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
    return name == Name::other ? std::string_view(other)
                               : spellings[static_cast<std::size_t>(name)];
  }
};

std::string_view as_view(const xmlChar* s) {
  return reinterpret_cast<const char*>(s);
}

// False (with a log line) when a text of the document is longer than a list may carry.
bool text_fits(const Element& element, std::string_view text) {
  if (text.size() <= kMaxTextBytes) return true;
  log("text too long [%s] %d bytes", loggable(element.text()).c_str(),
      static_cast<int>(text.size()));
  return false;
}

std::size_t utf16_length(std::string_view utf8) {
  return utf::to_utf16(utf8).size();
}

void apply_value(const Element& element, std::string_view raw, ServerEnt& e) {
  const std::string_view t = trim_right(raw);
  if (t.empty()) return;
  switch (element.name) {
    case Name::id:
      e.info.set_id(c_strtol(t));
      break;
    case Name::ip: {
      const std::string text(t);
      boost::system::error_code ec;
      const auto address = boost::asio::ip::make_address_v4(text, ec);
      if (ec) throw std::runtime_error("invalid ip address [" + text + "]: " + ec.message());
      e.info.set_ip(address.to_uint());
      break;
    }
    case Name::port:
      e.info.set_port(static_cast<std::uint32_t>(c_strtol(t)));
      break;
    case Name::category:
      e.info.set_category(utf::to_utf16le(t));
      break;
    case Name::name:
      e.name = t;
      e.info.set_name(utf::to_utf16le(t));
      break;
    case Name::crowdness:
      e.info.set_crowdness(utf::to_utf16le(t));
      break;
    case Name::open:
      e.info.set_open(utf::to_utf16le(t));
      break;
    case Name::permission_mask:
      e.permission_mask = c_strtoul(t);
      e.mask_given = true;
      break;
    case Name::popup:
      e.info.set_popup(utf::to_utf16le(t));
      break;
    default:
      log("Unknown value [%s]%d[%s]", loggable(element.text()).c_str(),
          static_cast<int>(utf16_length(t)), loggable(t).c_str());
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
      e->info.set_raw_name(utf::to_utf16le(value));
      e->raw_name = utf::to_utf16(value);
    }
  } else {
    log("Unknown attribute [%s][%s]%d[%s]", loggable(element.text()).c_str(),
        loggable(as_view(attribute_text)).c_str(), static_cast<int>(utf16_length(value)),
        loggable(value).c_str());
  }
}

int parse_document(std::string_view body, std::vector<ServerEnt>& out) {
  init_parser();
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

}  // namespace zun
