// A minisign signature file, parsed and checked against a fixed key and data.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const plexa::common::MinisignPublicKey key{};
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto signature = plexa::common::minisign_signature_parse(text)) {
    (void)plexa::common::minisign_verify(key, *signature, text);
  }
  (void)plexa::common::minisign_public_key_parse(text);
  return 0;
}
