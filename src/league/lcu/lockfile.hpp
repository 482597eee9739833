// Finding and reading the League client's lockfile: the small text file in
// its install folder that holds the port and password of its local API.
//
// Paths here are texts of the Windows world ("C:\Riot Games\..."), because
// that is what the client, its settings files and its command line speak; the
// file system is reached through platform::windows_path_to_host, with the
// drives of the Wine prefix the client runs in (`prefix`).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace plexa {

struct Lockfile {
  std::string name;
  std::int64_t pid = 0;
  std::uint16_t port = 0;
  // Never shown anywhere; lockfile_display_text writes "<hidden>" instead.
  std::string password;
  // "https" or "wss".
  std::string protocol;
};

// Ordered lockfile candidates without duplicates: $VORTA_LOCKFILE, the League
// folder on drives C: to F: and its immediate subfolders, the local app data
// folder, the install folders named by the Riot metadata files, then
// `install_folders` (learned from the running client, in that order).
std::vector<std::string> lockfile_candidates(const std::vector<std::string>& install_folders,
                                            const std::optional<std::filesystem::path>& prefix);

// "name:pid:port:password:protocol", surrounded by optional white space and a
// byte order mark. Nothing for anything else.
std::optional<Lockfile> lockfile_parse(std::string_view text);

// A whole number as the lockfile writes it: decimal (an exponent and a zero
// fraction allowed, magnitude at most 2^53 - 1), or 0x / 0o / 0b with any
// signed 64-bit value. Empty (after trimming) is 0.
std::optional<std::int64_t> lockfile_number(std::string_view text);

// The whole file as UTF-8; nothing when it is missing, unreadable, not a
// regular file, over 1 MiB or not valid UTF-8.
std::optional<std::string> lockfile_read_text(std::string_view path,
                                              const std::optional<std::filesystem::path>& prefix);

// The client's files as the connection loop reaches them: the lockfile
// search and the lockfile reads above. Each call blocks on the file system
// below the prefix, which may be a mount that never answers.
class LcuFiles {
 public:
  virtual ~LcuFiles() = default;
  // lockfile_candidates.
  virtual std::vector<std::string> candidates(const std::vector<std::string>& install_folders,
                                              const std::optional<std::filesystem::path>& prefix) = 0;
  // lockfile_read_text.
  virtual std::optional<std::string> read_text(std::string_view path,
                                               const std::optional<std::filesystem::path>& prefix) = 0;
};

// The files of this system.
std::shared_ptr<LcuFiles> lcu_disk_files();

// The environment variable's value; nothing when unset, empty or not UTF-8.
std::optional<std::string> lockfile_env(const char* name);

// `folder` without its trailing separators, then each component after a '\'.
std::string lockfile_join(std::string_view folder, const std::vector<std::string_view>& components);

// The folder's immediate subfolders (links to folders excluded), in listing
// order, each as "<folder>\<name>". Empty when the folder cannot be listed.
std::vector<std::string> lockfile_subfolders(std::string_view folder,
                                            const std::optional<std::filesystem::path>& prefix);

// The lockfile as shown in logs and diagnostics, the password hidden:
// "<path> = <name>:<pid>:<port>:<hidden>:<protocol>".
std::string lockfile_display_text(std::string_view path, const Lockfile& lockfile);

// `text` without Unicode White_Space at either end (and without U+FEFF when
// `byte_order_mark` is set).
std::string_view lcu_trim_white_space(std::string_view text, bool byte_order_mark = false);

// Windows paths as the client writes them: '\' and '/' both separate.
bool lcu_is_path_separator(char c);
// A drive alone: a letter and a colon ("C:", "c:").
bool lcu_is_drive(std::string_view text);
// `path` without the separators at its end.
std::string_view lcu_without_trailing_separators(std::string_view path);

}  // namespace plexa
