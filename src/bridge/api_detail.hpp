// Internals of bridge/api.hpp: how fn() reads a handler's signature. Module code does not
// include this header; api.hpp does.
//
// Each argument type has an ArgTraits entry (its wire type and how to read it from an ApiValue;
// a missing or mistyped argument reads as the type's empty value), result_type() classifies the
// result for the signature table, and invoker() builds the call that unpacks the arguments,
// runs the member function and appends its result text.
#pragma once

#include "bridge/message.hpp"
#include "bridge/script_text.hpp"

#include "common/text.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace bridge {

class ComponentAPI;

// The kind of a page function's result, as the signature table records it.
enum class ResultType : std::uint8_t { none, boolean, integer, number, string, list, map, script };

namespace detail {

template <class T>
struct ArgTraits;
// An argument the page passes as it is: the value when it has type T, else T's empty value.
template <class T, ArgType K>
struct PlainArg {
  static constexpr ArgType kType = K;
  static T get(const ApiValue& v) {
    auto p = std::get_if<T>(&v);
    return p ? *p : T();
  }
};
template <>
struct ArgTraits<std::string> : PlainArg<std::string, ArgType::string> {};
template <>
struct ArgTraits<std::u16string> {
  static constexpr ArgType kType = ArgType::string;
  static std::u16string get(const ApiValue& v) {
    auto p = std::get_if<std::string>(&v);
    return p ? common::utf8_to_utf16(*p) : std::u16string();
  }
};
template <>
struct ArgTraits<int> : PlainArg<int, ArgType::integer> {};
template <>
struct ArgTraits<double> : PlainArg<double, ArgType::number> {};
template <>
struct ArgTraits<bool> : PlainArg<bool, ArgType::boolean> {};
template <>
struct ArgTraits<std::vector<std::string>>
    : PlainArg<std::vector<std::string>, ArgType::string_list> {};

template <class T>
constexpr ResultType result_type() {
  if constexpr (std::is_void_v<T>)
    return ResultType::none;
  else if constexpr (std::is_same_v<T, bool>)
    return ResultType::boolean;
  else if constexpr (std::is_integral_v<T>)
    return ResultType::integer;
  else if constexpr (std::is_floating_point_v<T>)
    return ResultType::number;
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::u16string>)
    return ResultType::string;
  else if constexpr (std::is_same_v<T, ScriptText>)
    return ResultType::script;
  else if constexpr (requires(T t) { t.begin()->first; })
    return ResultType::map;
  else
    return ResultType::list;
}

inline const ApiValue& arg_at(const ApiArgs& args, std::size_t i) {
  static const ApiValue missing{};
  return i < args.size() ? args[i] : missing;
}

// The call of handler (a member function of module class M taking A... and returning R) on a
// module: arguments by position, the result text appended to out ("undefined" for void).
template <class M, class R, class... A, class H>
auto invoker(H handler) {
  return [handler](ComponentAPI& module, const ApiArgs& args, std::string& out) {
    M& self = static_cast<M&>(module);
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      if constexpr (std::is_void_v<R>) {
        (self.*handler)(ArgTraits<std::decay_t<A>>::get(arg_at(args, I))...);
        out += "undefined";
      } else {
        write_result(out, (self.*handler)(ArgTraits<std::decay_t<A>>::get(arg_at(args, I))...));
      }
    }
    (std::index_sequence_for<A...>{});
  };
}

}  // namespace detail
}  // namespace bridge
