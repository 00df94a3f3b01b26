#include "patch/step.hpp"

#include "common/error.hpp"

#include <boost/system/system_error.hpp>

#include <bzlib.h>

#include <stdexcept>

namespace patch {

boost::system::error_code no_error() {
  return common::win_error_code(0);
}

std::string error_text(const std::exception& e) {
  if (const auto* se = dynamic_cast<const boost::system::system_error*>(&e)) {
    // boost's what() appends the message; the step name is the plain runtime_error text.
    const std::string step = se->std::runtime_error::what();
    return step + ":" + se->code().category().name() + ":" + std::to_string(se->code().value());
  }
  return e.what();
}

}  // namespace patch

namespace bz2 {

const boost::system::error_category& category() noexcept {
  static const bzip2_error_category instance;
  return instance;
}

const boost::system::error_code& stream_end() {
  static const boost::system::error_code code(BZ_STREAM_END, category());
  return code;
}

}  // namespace bz2
