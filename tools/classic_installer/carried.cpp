/*
 * Turns the carried file list from JSON into a Carried and back. carried_parse gives up at the
 * first bad field, so a caller gets a list checked in full or nothing. carried_write emits the
 * keys that carried_parse reads, which lets a later run read the record an install left.
 */
#include "carried.hpp"

#include <filesystem>

#include "common/json.hpp"
#include "payload/payload.hpp"

namespace plexa::classic {

std::optional<Carried> carried_parse(std::string_view text, std::optional<std::uint64_t> payload_len) {
  auto json = common::json_parse_strict(text);
  if (!json) return std::nullopt;
  Carried carried;
  for (auto [key, field] : {std::pair{"product", &carried.product}, {"version", &carried.version},
                            {"publisher", &carried.publisher}, {"exe", &carried.exe}}) {
    auto value = common::json_get_string(*json, key);
    // The product and exe names later become parts of paths, such as the menu entry's file name,
    // so they pass the same check as file names.
    if (!value || !setup::plain_name(*value)) return std::nullopt;
    *field = std::move(*value);
  }
  auto files = common::json_get_array(*json, "files");
  if (!files) return std::nullopt;
  std::uint64_t total = 0;
  for (const auto& entry : files->get()) {
    auto name = common::json_get_string(entry, "name");
    auto size = common::json_get_u64(entry, "size");
    auto mode = common::json_get_u64(entry, "mode");
    if (!name || !size || !mode || *mode > 0777) return std::nullopt;
    // Without this check, sizes of 2^64-1 and 2 would wrap to a total of 1 and could match a small
    // payload.
    if (__builtin_add_overflow(total, *size, &total)) return std::nullopt;
    // Each part of the name is one plain component: nothing leaves the folder.
    const std::filesystem::path path(*name);
    if (path.is_absolute()) return std::nullopt;
    for (const auto& part : path) {
      if (!setup::plain_name(part.string())) return std::nullopt;
    }
    // List order matters: install_from finds each file's bytes by adding up the sizes before it.
    carried.files.push_back({*name, *size, static_cast<std::uint32_t>(*mode)});
  }
  if (payload_len && total != *payload_len) return std::nullopt;
  return carried;
}

std::string carried_write(const Carried& carried) {
  common::OrderedJson files = common::OrderedJson::array();
  for (const auto& file : carried.files) files.push_back({{"name", file.name}, {"size", file.size}, {"mode", file.mode}});
  return common::json_write(common::OrderedJson{{"product", carried.product},
                                                {"version", carried.version},
                                                {"publisher", carried.publisher},
                                                {"exe", carried.exe},
                                                {"files", std::move(files)}});
}

}  // namespace plexa::classic
