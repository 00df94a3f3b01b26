/*
 * Turns a render-side native call into an ApiMessage. The first two script values give the
 * function name and the call id. The remaining values are converted one by one to the types the
 * matching signature declares, so the UI side receives arguments that are already typed.
 */
#include "bridge/render.hpp"

namespace bridge {

bool pack_api_call(std::string_view native_name, std::span<const ScriptValue* const> args,
                   const SignatureTable& table, ApiMessage& message, std::string& exception) {
  exception.clear();
  if (native_name != kApiNativeName) {
    exception = kExcUnknownNative;
    return false;
  }
  if (args.size() < 2) {
    exception = kExcNotEnough;
    return false;
  }
  ApiMessage m;
  m.name = args[0]->to_string();
  m.call_id = args[1]->to_int();
  for (const Signature& s : table) {
    if (s.name != m.name) continue;
    // A name can appear more than once. A count mismatch records kExcBadCount but keeps searching,
    // so a later entry with the right count still wins.
    if (args.size() != 2 + s.args.size()) {
      exception = kExcBadCount;
      continue;
    }
    m.args.reserve(s.args.size());
    for (std::size_t i = 0; i < s.args.size(); ++i) {
      const ScriptValue& v = *args[2 + i];
      switch (s.args[i]) {
        case ArgType::string:
          m.args.emplace_back(v.to_string());
          break;
        case ArgType::integer:
          m.args.emplace_back(v.to_int());
          break;
        case ArgType::number:
          m.args.emplace_back(v.to_double());
          break;
        case ArgType::boolean:
          m.args.emplace_back(v.to_bool());
          break;
        case ArgType::string_list:
          m.args.emplace_back(v.to_string_list());
          break;
      }
    }
    message = std::move(m);
    exception.clear();
    return true;
  }
  // kExcBadCount remains only when every entry with that name had the wrong count.
  if (exception.empty()) exception = kExcUnknownApi;
  return false;
}

}  // namespace bridge
