// The list of files the classic installer carries, which is also the
// install record it leaves in the install folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa::classic {

struct Carried {
  std::string product;
  std::string version;
  std::string publisher;
  std::string exe;
  struct File {
    std::string name;  // relative to the install folder ("web-extensions/x.so")
    std::uint64_t size = 0;
    std::uint32_t mode = 0644;
  };
  std::vector<File> files;
};

// The list from its JSON; nothing when a name could leave the folder, a mode
// is not a permission mode, or, with `payload_len` given, the file sizes do
// not add up to exactly that many bytes (the files lie end to end in the
// installer's payload).
std::optional<Carried> carried_parse(std::string_view text, std::optional<std::uint64_t> payload_len = std::nullopt);
std::string carried_write(const Carried& carried);

}  // namespace plexa::classic
