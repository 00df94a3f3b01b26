// The patcher's step convention and the "bz2" error category.
//
// Every step of the patcher returns either nothing (success) or its step name: a short dotted
// lower-case text such as "zip.hdr.seek" naming the operation that failed. Beside it the step
// leaves a boost::system::error_code: a Windows value in common::system_category(), a bzip2
// return code in bz2::category(), or value 0 when the failure has no error value of its own.
// The first failing step ends the whole operation; its error code travels with it unchanged.
#pragma once

#include <boost/system/error_code.hpp>

#include <exception>
#include <optional>
#include <string>

namespace patch {

// std::nullopt on success, else the failing step's name.
using Step = std::optional<std::string>;

// The error code every step starts from: value 0 in the system category.
boost::system::error_code no_error();

// The text the page sees for a failure: for a boost::system::system_error thrown by the
// patcher its step name, the category name and the value joined by ":" (for example
// "bsdiff.crc_old:system:0"); for any other exception its what-text ("file index").
std::string error_text(const std::exception& e);

}  // namespace patch

namespace bz2 {

// The category named "bz2": bzip2 return codes (0 OK, 4 end of stream, negative errors). Its
// message for a value is the value in decimal. One process-wide instance.
class bzip2_error_category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "bz2"; }
  std::string message(int value) const override { return std::to_string(value); }
};

const boost::system::error_category& category() noexcept;

inline boost::system::error_code make_error(int value) {
  return {value, category()};
}

// (4, bz2): the end of a stream, what decoder answers are compared with.
const boost::system::error_code& stream_end();

}  // namespace bz2
