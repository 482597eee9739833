// The signed feed on any bytes: the envelope and the feed inside it are read
// strictly; what is accepted has the shape the check relies on, and the
// check's signature step answers a text for anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "content/webbundle/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::vector<plexa::webbundle::TrustedKey> no_keys;
  if (auto envelope = plexa::webbundle_parse_feed_envelope(text)) {
    auto verified = plexa::webbundle_verify_sigs(envelope->signed_text, envelope->sigs, no_keys);
    if (verified) std::abort();  // nothing verifies without a trusted key
    if (envelope->sigs.empty() != (verified.error() == "no signature")) std::abort();
  }
  if (auto feed = plexa::webbundle_parse_feed(text)) {
    for (const auto& entry : feed->bundles) {
      if (plexa::webbundle_feed_entry_well_formed(entry) &&
          (!plexa::webbundle_parse_version(entry.version) || entry.rollout > 100)) {
        std::abort();
      }
    }
  }
  return 0;
}
