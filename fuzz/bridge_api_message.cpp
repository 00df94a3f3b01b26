// Fuzz target: the decoder of the "api" message (render side -> UI side). Whatever it accepts
// must encode back to the same bytes and decode again to the same message.
#include "bridge/message.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bridge::ApiMessage message;
  if (!bridge::decode_message(bytes, message)) return 0;
  const std::string encoded = bridge::encode_message(message);
  if (encoded != bytes) std::abort();
  bridge::ApiMessage again;
  if (!bridge::decode_message(encoded, again)) std::abort();
  if (bridge::encode_message(again) != encoded) std::abort();
  return 0;
}
