/*
 * Turns manifest text into a Manifest and back. An array is first rewritten as an object with the
 * known keys, so both accepted forms go through the same field reader and the same name check.
 * Parsing stops at the first problem and returns its message. Writing produces the object form,
 * with every field present.
 */
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "payload/payload.hpp"

namespace plexa::setup {
namespace {

// The order is part of the format: value i of an array manifest belongs to key i. The first five
// must also stay in step with texts in from_object, and the optional key must stay last so that an
// array can leave it out.
constexpr std::string_view kKeys[] = {"product", "version", "identifier", "publisher", "exe",
                                      "app_bytes", "setup_name", "sha256", "size_is_estimate"};

std::expected<Manifest, std::string> from_object(const common::Json& object) {
  Manifest manifest;
  std::string* texts[] = {&manifest.product, &manifest.version, &manifest.identifier, &manifest.publisher,
                          &manifest.exe};
  // Pairs each target with the key at the same index, so texts[4], the exe field, is read from
  // kKeys[4], "exe".
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    auto text = common::json_get_string(object, kKeys[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto app_bytes = common::json_get_u64(object, "app_bytes");
  if (!app_bytes) return std::unexpected(app_bytes.error());
  manifest.app_bytes = *app_bytes;
  auto setup_name = common::json_get_string(object, "setup_name");
  if (!setup_name) return std::unexpected(setup_name.error());
  manifest.setup_name = std::move(*setup_name);
  auto sha256 = common::json_get_string(object, "sha256");
  if (!sha256) return std::unexpected(sha256.error());
  manifest.sha256 = std::move(*sha256);
  // An absent key leaves the default false, but a key that is present with a value that is no
  // boolean fails the whole manifest.
  if (object.contains("size_is_estimate")) {
    auto estimate = common::json_get_bool(object, "size_is_estimate");
    if (!estimate) return std::unexpected(estimate.error());
    manifest.size_is_estimate = *estimate;
  }
  return manifest;
}

}  // namespace

bool plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || !common::utf8_valid(name)) return false;
  for (const char c : name) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative, fall below 0x20
    // and rule out names with non-ASCII letters.
    if (c == '/' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

std::expected<Manifest, std::string> manifest_parse(std::string_view text) {
  auto json = common::json_parse_strict(text);
  if (!json) return std::unexpected(json.error());
  std::expected<Manifest, std::string> manifest;
  if (json->is_array()) {
    // Eight values leave out size_is_estimate. The check also keeps the index below within kKeys,
    // which has nine entries.
    if (json->size() != 8 && json->size() != 9) return std::unexpected(std::string("a manifest array holds 8 or 9 values"));
    common::Json object = common::Json::object();
    for (std::size_t i = 0; i < json->size(); ++i) object[std::string(kKeys[i])] = (*json)[i];
    manifest = from_object(object);
  } else {
    manifest = from_object(*json);
  }
  if (!manifest) return manifest;
  // Runs after either form has been read, so neither gets round it. A value such as "a/b" or ".."
  // would otherwise act as more than one plain component when joined to a path. The message names
  // the key at fault.
  for (const auto& [key, name] : {std::pair{"product", &manifest->product}, {"identifier", &manifest->identifier},
                                  {"publisher", &manifest->publisher}, {"exe", &manifest->exe},
                                  {"setup_name", &manifest->setup_name}}) {
    if (!plain_name(*name)) return std::unexpected(std::string("invalid value for `") + key + "`: not a plain name");
  }
  return manifest;
}

std::string manifest_write(const Manifest& manifest) {
  // The ordered type keeps the keys in the sequence written here, so equal manifests give equal
  // text.
  const common::OrderedJson object = {
      {"product", manifest.product},       {"version", manifest.version},
      {"identifier", manifest.identifier}, {"publisher", manifest.publisher},
      {"exe", manifest.exe},               {"app_bytes", manifest.app_bytes},
      {"setup_name", manifest.setup_name}, {"sha256", manifest.sha256},
      {"size_is_estimate", manifest.size_is_estimate},
  };
  return common::json_write(object);
}

std::string flows_hex_digest(const common::Sha256Digest& digest) {
  return common::hex_encode({digest.data(), digest.size()});
}

}  // namespace plexa::setup
