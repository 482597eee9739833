// A signature file on any bytes: read strictly; checking its signatures over
// any message under a fixed key answers a key id or a text, and a key id only
// for a signature that is one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content/webbundle/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto key =
      plexa::webbundle_parse_trusted_key("21fe31dfa154a261", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=");
  std::vector<plexa::webbundle::TrustedKey> keys;
  if (key) keys.push_back(*key);
  if (auto sigs = plexa::webbundle_parse_sig_file(text)) {
    auto verified = plexa::webbundle_verify_sigs(text, *sigs, keys);
    if (verified && (!key || *verified != key->id)) std::abort();
  }
  return 0;
}
