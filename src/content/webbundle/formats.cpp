/*
 * Turns the texts of web bundles (versions, feed, signature file, manifest, channel file) into
 * checked values, and reads installed bundles back from disk against their signed digests. The
 * parse functions check presence and JSON types; whether the values make sense is judged
 * afterwards, by webbundle_feed_entry_well_formed for a feed entry and webbundle_validate_manifest
 * for a manifest. For an installed folder, webbundle_load_installed reads the two manifest
 * documents, has the signature checked over the raw bytes before they are parsed, then passes each
 * listed file to webbundle_read_verified. Failures travel up as text in std::expected, each layer
 * adding the name of the document or path it was working on.
 */
#include "content/webbundle/formats.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <set>

#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"

namespace plexa::webbundle {

std::string Version::text() const { return fmt::format("{}.{}.{}", major, minor, patch); }

}  // namespace plexa::webbundle

namespace plexa {

using common::Json;
using webbundle::FeedEntry;
using webbundle::Manifest;
using webbundle::Sig;

namespace {

// True for an empty text as well, so both version parsers test for an empty part first.
bool all_digits(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Does not check for overflow or stray characters. The callers pass at most 6 digits (versions) or
// 4 (shell API) that all_digits has accepted, far below the 64-bit limit.
std::uint64_t decimal(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

bool ascii_letter_or_digit(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ---- typed reading of the documents ----------------------------------------

std::string out_of_range(std::string_view key, unsigned bits) {
  return fmt::format("invalid value for `{}`: out of range for a {}-bit unsigned integer", key, bits);
}

// Reads the number at 64 bits and compares it with the limit of T before narrowing. A rollout of
// 300 is thus refused for an 8-bit field; a bare cast would have turned it into 44.
template <class T>
std::expected<T, std::string> get_unsigned(const Json& obj, std::string_view key) {
  auto value = common::json_get_u64(obj, key);
  if (!value) return std::unexpected(value.error());
  if (*value > std::numeric_limits<T>::max()) return std::unexpected(out_of_range(key, sizeof(T) * 8));
  return static_cast<T>(*value);
}

// A list that may be missing (empty) but not null.
std::expected<const Json*, std::string> get_list_or_empty(const Json& obj, std::string_view key) {
  // Static because its address is handed out when the key is missing and must outlive the call.
  static const Json empty = Json::array();
  // Tested before the key lookup, so that a value that is no object at all is an error and does
  // not pass for an object that merely lacks the key.
  if (!obj.is_object()) return std::unexpected(std::string("expected an object"));
  if (!obj.contains(key)) return &empty;
  auto list = common::json_get_array(obj, key);
  if (!list) return std::unexpected(list.error());
  return &list->get();
}

// `required` decides whether a missing key is an error or an empty list. One item that is not a
// string fails the whole list; nothing is skipped silently.
std::expected<std::vector<std::string>, std::string> get_texts(const Json& obj, std::string_view key,
                                                               bool required) {
  const Json* list = nullptr;
  if (required) {
    auto found = common::json_get_array(obj, key);
    if (!found) return std::unexpected(found.error());
    list = &found->get();
  } else {
    auto found = get_list_or_empty(obj, key);
    if (!found) return std::unexpected(found.error());
    list = *found;
  }
  std::vector<std::string> texts;
  texts.reserve(list->size());
  for (const Json& item : *list) {
    if (!item.is_string()) return std::unexpected(fmt::format("invalid type for `{}`: expected a list of strings", key));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// Takes key ids and signatures as plain text; base64 and length are looked at in
// webbundle_verify_sigs. An empty list is read successfully here and refused there, while one
// entry without "key" or "sig" fails the whole list.
std::expected<std::vector<Sig>, std::string> get_sigs(const Json& obj) {
  auto list = common::json_get_array(obj, "sigs");
  if (!list) return std::unexpected(list.error());
  std::vector<Sig> sigs;
  sigs.reserve(list->get().size());
  for (const Json& item : list->get()) {
    auto key = common::json_get_string(item, "key");
    if (!key) return std::unexpected(key.error());
    auto sig = common::json_get_string(item, "sig");
    if (!sig) return std::unexpected(sig.error());
    sigs.push_back(Sig{std::move(*key), std::move(*sig)});
  }
  return sigs;
}

// Refuses a top-level array, string or number, so the callers can go straight to looking up keys.
std::expected<Json, std::string> parse_object(std::string_view text) {
  auto value = common::json_parse_strict(text);
  if (!value) return std::unexpected(value.error());
  if (!value->is_object()) return std::unexpected(std::string("expected an object"));
  return value;
}

// Checks only that the fields exist with the right types. A rollout of 200 fits 8 bits and passes
// here; webbundle_feed_entry_well_formed is what holds it to 100 and checks the form of the
// version, shell API and digest. Only minShell may be missing.
std::expected<FeedEntry, std::string> read_feed_entry(const Json& obj) {
  FeedEntry entry;
  auto version = common::json_get_string(obj, "version");
  if (!version) return std::unexpected(version.error());
  entry.version = std::move(*version);
  auto shell_api = common::json_get_string(obj, "shellApi");
  if (!shell_api) return std::unexpected(shell_api.error());
  entry.shell_api = std::move(*shell_api);
  auto min_shell = common::json_get_optional_string(obj, "minShell");
  if (!min_shell) return std::unexpected(min_shell.error());
  entry.min_shell = std::move(*min_shell);
  auto digest = common::json_get_string(obj, "manifestSha256");
  if (!digest) return std::unexpected(digest.error());
  entry.manifest_sha256 = std::move(*digest);
  auto rollout = get_unsigned<std::uint8_t>(obj, "rollout");
  if (!rollout) return std::unexpected(rollout.error());
  entry.rollout = *rollout;
  return entry;
}

// ---- path rule -------------------------------------------------------------

constexpr std::array<std::string_view, 24> reserved_device_names = {
    "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5",  "com6",   "com7", "com8",
    "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9", "conin$", "conout$",
};

// One part of a path between slashes. The character set is plain ASCII without backslash, colon or
// space, so a name means the same on each platform. A final dot is refused because Windows drops
// it, which would make "a." and "a" the same file.
bool segment_ok(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == ".." || segment.back() == '.') return false;
  if (!std::ranges::all_of(segment, [](char c) { return ascii_letter_or_digit(c) || c == '-' || c == '_' || c == '.'; })) {
    return false;
  }
  // Windows reserves device names whatever extension follows, so only the part before the first
  // dot is compared, in lower case: "NUL.txt" gives "nul" and is refused, while "console.js" gives
  // "console" and passes. Without a dot, the whole segment is the stem.
  const std::string stem = common::ascii_lower_text(segment.substr(0, segment.find('.')));
  return std::ranges::find(reserved_device_names, stem) == reserved_device_names.end();
}

// ---- channel file ----------------------------------------------------------

// The text without Unicode white space at either end; the text must be valid
// UTF-8.
std::string_view trim_white_space(std::string_view text) {
  // Steps over one code point, forward or backward, and moves `at` only when that code point is
  // white space. The ICU macros advance their index argument in any case, which is why they work
  // on the copy `next`.
  auto is_space_at = [&](std::int32_t& at, bool forward) {
    UChar32 c = 0;
    std::int32_t next = at;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    if (forward) {
      U8_NEXT(bytes, next, length, c);
    } else {
      U8_PREV(bytes, 0, next, c);
    }
    if (c < 0 || !u_isUWhiteSpace(c)) return false;
    at = next;
    return true;
  };
  std::int32_t begin = 0;
  while (begin < static_cast<std::int32_t>(text.size()) && is_space_at(begin, true)) {
  }
  // The backward scan stops at `begin`. For a text of nothing but white space, `begin` has already
  // reached the end, and the result is empty.
  std::int32_t end = static_cast<std::int32_t>(text.size());
  while (end > begin && is_space_at(end, false)) {
  }
  return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

// Longer than any trimmed "test" worth reading.
constexpr std::size_t channel_file_cap_bytes = 4096;

// ---- installed bundles -----------------------------------------------------

// The same walk as openat2's below, one segment at a time: every folder on
// the way and the file itself are opened without following a link, and no
// segment climbs out.
int open_segments_no_links(int dir, const std::string& relative) {
  // `at` starts as the caller's descriptor, which stays open and belongs to the caller; folders
  // opened on the way are closed here. For "files/js/app.js", "files" and "js" are opened with
  // O_DIRECTORY and "app.js" without it, each relative to the one before.
  int at = dir;
  std::string_view rest = relative;
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string segment(rest.substr(0, slash));
    if (segment.empty() || segment == "." || segment == "..") {
      if (at != dir) ::close(at);
      // The errno openat2 gives for a path that leaves its folder, so webbundle_read_verified
      // handles both ways of opening alike.
      errno = EXDEV;
      return -1;
    }
    const int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (slash == std::string_view::npos ? 0 : O_DIRECTORY);
    const int next = ::openat(at, segment.c_str(), flags);
    // Saved at once, since fstatat and close below may overwrite errno before the caller reads it.
    int error = errno;
    // A linked folder on the way answers ENOTDIR to O_DIRECTORY | O_NOFOLLOW.
    struct stat info {};
    // Looks at the segment itself, not its target, to tell a link from an ordinary file standing
    // where a folder was expected. Only the link becomes ELOOP, which the caller reports as "not a
    // plain file"; the other stays ENOTDIR.
    if (next < 0 && error == ENOTDIR && ::fstatat(at, segment.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(info.st_mode)) {
      error = ELOOP;
    }
    // Comes before the test for failure, so the parent folder is closed on the error path and the
    // success path too.
    if (at != dir) ::close(at);
    if (next < 0 || slash == std::string_view::npos) {
      errno = error;
      return next;
    }
    at = next;
    rest.remove_prefix(slash + 1);
  }
}

// Opens `relative` below the folder `dir` without following any link on the
// way (the bundle's own folder may itself lie behind links) and without
// waiting on a FIFO. Where the kernel lacks openat2, or a seccomp filter of
// an older container runtime refuses it (EPERM), the walk is done segment by
// segment with the same checks.
int open_beneath_no_links(int dir, const std::string& relative) {
  // Zeroed because openat2 rejects a non-zero mode when no file is being created.
  open_how how{};
  how.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    // With RESOLVE_BENEATH the kernel may answer EAGAIN when a rename runs at the same moment and
    // it cannot vouch for the walk; the call is then simply repeated, as after a signal.
    if (errno == EINTR || errno == EAGAIN) continue;
    // Other errors, such as ENOENT or ELOOP, are real answers about the path and go to the caller
    // through errno. Falling back on those too would only walk the same path a second time.
    if (errno != ENOSYS && errno != EPERM) return -1;
    return open_segments_no_links(dir, relative);
  }
}

std::expected<std::string, std::string> read_bundle_document(const std::filesystem::path& file, std::size_t cap) {
  return common::read_file_bounded(file, cap);
}

}  // namespace

// Accepts exactly three numbers of 1 to 6 digits without leading zeros, so each version has a
// single spelling and text() gives the input back. "1.20.3" is read as 1, 20 and 3; "1.02.3" is
// refused for its zero and "1.2" for its missing part.
std::optional<webbundle::Version> webbundle_parse_version(std::string_view text) {
  webbundle::Version version;
  std::array<std::uint64_t*, 3> parts = {&version.major, &version.minor, &version.patch};
  std::size_t at = 0;
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const std::size_t end = index + 1 < parts.size() ? text.find('.', at) : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view part = text.substr(at, end - at);
    if (part.empty() || part.size() > 6 || !all_digits(part) || (part.size() > 1 && part[0] == '0')) {
      return std::nullopt;
    }
    *parts[index] = decimal(part);
    at = end + 1;
  }
  return version;
}

// Splits at the first dot; a second dot ends up in the minor part and fails the digit test. Four
// digits at most keep both numbers within 32 bits. Unlike in versions, leading zeros are accepted:
// "1.05" reads as 1.5.
std::optional<webbundle::ShellApi> webbundle_parse_shell_api(std::string_view text) {
  const std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view major = text.substr(0, dot);
  const std::string_view minor = text.substr(dot + 1);
  for (std::string_view part : {major, minor}) {
    if (part.empty() || part.size() > 4 || !all_digits(part)) return std::nullopt;
  }
  return webbundle::ShellApi{static_cast<std::uint32_t>(decimal(major)), static_cast<std::uint32_t>(decimal(minor))};
}

// Upper-case hex is refused because webbundle_read_verified compares digests as text, where "AB"
// and "ab" differ.
bool webbundle_is_digest_text(std::string_view text) {
  return text.size() == 64 &&
         std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Returns nothing when the bundle fits the shell, otherwise the reason it does not. The major
// number must be equal and the minor no higher than the shell's: a shell with API 2.3 takes
// bundles for 2.1 and 2.3, but not for 2.4 or 1.9. A malformed minShell counts as a refusal, not
// as a missing one.
std::optional<std::string> webbundle_check_compat(const webbundle::ShellInfo& shell, std::string_view shell_api,
                                                  const std::optional<std::string>& min_shell) {
  const auto api = webbundle_parse_shell_api(shell_api);
  if (!api) return fmt::format("shell API {} is not MAJOR.MINOR", shell_api);
  if (api->major != shell.api_major || api->minor > shell.api_minor) {
    return fmt::format("built for shell API {}; this shell is {}.{}", shell_api, shell.api_major, shell.api_minor);
  }
  if (min_shell) {
    const auto oldest = webbundle_parse_version(*min_shell);
    if (!oldest) return fmt::format("minShell {} is not x.y.z", *min_shell);
    if (shell.version < *oldest) {
      return fmt::format("needs shell {} or later; this shell is {}", oldest->text(), shell.version.text());
    }
  }
  return std::nullopt;
}

// The id must be the first 16 hex digits of the SHA-256 of the decoded key, so a typing error in
// either one gives nothing. The 32-byte test also guarantees that the copy into the key array fits
// an Ed25519 public key.
std::optional<webbundle::TrustedKey> webbundle_parse_trusted_key(std::string_view id, std::string_view key_base64) {
  auto key = common::base64_decode(key_base64);
  if (!key || key->size() != 32) return std::nullopt;
  if (id.size() != 16 || webbundle_sha256_hex(*key).substr(0, 16) != id) return std::nullopt;
  webbundle::TrustedKey trusted{std::string(id), {}};
  std::ranges::copy(*key, trusted.key.begin());
  return trusted;
}

// One valid signature under one of the given keys is enough, and the id of that key is returned.
// Entries with an unknown key id, broken base64 or a length other than 64 bytes are passed over,
// so a document may also carry signatures under keys this shell does not know.
std::expected<std::string, std::string> webbundle_verify_sigs(common::ByteView signed_bytes,
                                                              const std::vector<Sig>& sigs,
                                                              const std::vector<webbundle::TrustedKey>& keys) {
  if (sigs.empty()) return std::unexpected(std::string("no signature"));
  // Bounds the work an overlong list can cause. Passed-over entries count too, so a valid
  // signature placed after the first max_sigs_tried entries is not found.
  const std::size_t tried = std::min(sigs.size(), webbundle::max_sigs_tried);
  for (std::size_t index = 0; index < tried; ++index) {
    const Sig& sig = sigs[index];
    const auto key = std::ranges::find(keys, sig.key, &webbundle::TrustedKey::id);
    if (key == keys.end()) continue;
    auto raw = common::base64_decode(sig.sig);
    if (!raw || raw->size() != 64) continue;
    common::Ed25519Signature signature{};
    std::ranges::copy(*raw, signature.begin());
    if (common::ed25519_verify(key->key, signed_bytes, signature)) return key->id;
  }
  std::string signers;
  for (const Sig& sig : sigs) {
    if (!signers.empty()) signers += ", ";
    signers += sig.key;
  }
  return std::unexpected(fmt::format("no valid signature under a trusted key (signed by {})", signers));
}

// Allows at most 200 bytes and 16 segments, each of which must satisfy segment_ok. A leading,
// doubled or final slash yields an empty segment, so "/a", "a//b" and "a/" are all refused, as is
// "a/../b".
bool webbundle_check_path(std::string_view path) {
  if (path.empty() || path.size() > 200) return false;
  std::size_t segments = 0;
  std::size_t at = 0;
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string_view segment = path.substr(at, slash == std::string_view::npos ? slash : slash - at);
    if (++segments > 16 || !segment_ok(segment)) return false;
    if (slash == std::string_view::npos) return true;
    at = slash + 1;
  }
}

// The rule is applied before joining, because the `/` of std::filesystem does not resolve ".." and
// lets an absolute right-hand side replace the folder altogether.
std::expected<std::filesystem::path, std::string> webbundle_file_path(const std::filesystem::path& folder,
                                                                     std::string_view path) {
  if (!webbundle_check_path(path)) return std::unexpected(fmt::format("{}: path refused", path));
  return folder / "files" / std::filesystem::path(std::string(path));
}

std::string webbundle_sha256_hex(common::ByteView bytes) { return common::hex_encode(common::sha256(bytes)); }

std::string webbundle_version_text(const std::optional<std::string>& version) {
  return version ? *version : std::string("baked");
}

// Compares versions by number. A listed item that does not parse cannot match a well-formed
// version, but it does match every version that does not parse: with "x" on the list, "1.2.3" is
// not killed and "y" is.
bool webbundle_is_killed(const std::vector<std::string>& killed, std::string_view version) {
  const auto wanted = webbundle_parse_version(version);
  return std::ranges::any_of(killed, [&](const std::string& item) {
    const auto listed = webbundle_parse_version(item);
    return listed ? wanted && *listed == *wanted : !wanted;
  });
}

// Leaves the inner feed as text and checks no signature. The signature covers the bytes of that
// text, so it has to be verified on this string; the result of webbundle_parse_feed could not be
// turned back into the same bytes reliably.
std::expected<webbundle::FeedEnvelope, std::string> webbundle_parse_feed_envelope(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return std::unexpected(obj.error());
  auto signed_text = common::json_get_string(*obj, "signed");
  if (!signed_text) return std::unexpected(signed_text.error());
  auto sigs = get_sigs(*obj);
  if (!sigs) return std::unexpected(sigs.error());
  return webbundle::FeedEnvelope{std::move(*signed_text), std::move(*sigs)};
}

// Returns schema, channel and seq as read, without judging them. Missing "bundles" and "killed"
// lists count as empty, but one malformed entry in either fails the whole feed.
std::expected<webbundle::Feed, std::string> webbundle_parse_feed(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return std::unexpected(obj.error());
  webbundle::Feed feed;
  auto schema = get_unsigned<std::uint32_t>(*obj, "schema");
  if (!schema) return std::unexpected(schema.error());
  feed.schema = *schema;
  auto channel = common::json_get_string(*obj, "channel");
  if (!channel) return std::unexpected(channel.error());
  feed.channel = std::move(*channel);
  auto seq = common::json_get_u64(*obj, "seq");
  if (!seq) return std::unexpected(seq.error());
  feed.seq = *seq;
  auto bundles = get_list_or_empty(*obj, "bundles");
  if (!bundles) return std::unexpected(bundles.error());
  for (const Json& item : **bundles) {
    auto entry = read_feed_entry(item);
    if (!entry) return std::unexpected(entry.error());
    feed.bundles.push_back(std::move(*entry));
  }
  auto killed = get_texts(*obj, "killed", false);
  if (!killed) return std::unexpected(killed.error());
  feed.killed = std::move(*killed);
  auto pin = common::json_get_optional_string(*obj, "pin");
  if (!pin) return std::unexpected(pin.error());
  feed.pin = std::move(*pin);
  return feed;
}

std::expected<std::vector<Sig>, std::string> webbundle_parse_sig_file(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return std::unexpected(obj.error());
  return get_sigs(*obj);
}

// In contrast to the feed's lists, "files" must be present. Paths, sizes and digests are copied as
// they stand, so a manifest from here must pass the checks of webbundle_validate_manifest before
// its paths are used.
std::expected<Manifest, std::string> webbundle_parse_manifest(std::string_view text) {
  auto obj = parse_object(text);
  if (!obj) return std::unexpected(obj.error());
  Manifest manifest;
  auto schema = get_unsigned<std::uint32_t>(*obj, "schema");
  if (!schema) return std::unexpected(schema.error());
  manifest.schema = *schema;
  // Each pair ties a JSON key to the member it fills. These four are mandatory strings; the loop
  // below does the same for the two that may be missing.
  for (auto [key, field] : {std::pair{"channel", &Manifest::channel}, std::pair{"version", &Manifest::version},
                            std::pair{"shellApi", &Manifest::shell_api}, std::pair{"entry", &Manifest::entry}}) {
    auto value = common::json_get_string(*obj, key);
    if (!value) return std::unexpected(value.error());
    manifest.*field = std::move(*value);
  }
  for (auto [key, field] : {std::pair{"minShell", &Manifest::min_shell}, std::pair{"commit", &Manifest::commit}}) {
    auto value = common::json_get_optional_string(*obj, key);
    if (!value) return std::unexpected(value.error());
    manifest.*field = std::move(*value);
  }
  auto files = common::json_get_array(*obj, "files");
  if (!files) return std::unexpected(files.error());
  manifest.files.reserve(files->get().size());
  for (const Json& item : files->get()) {
    auto path = common::json_get_string(item, "path");
    if (!path) return std::unexpected(path.error());
    auto size = common::json_get_u64(item, "size");
    if (!size) return std::unexpected(size.error());
    auto digest = common::json_get_string(item, "sha256");
    if (!digest) return std::unexpected(digest.error());
    manifest.files.push_back(webbundle::FileEntry{std::move(*path), *size, std::move(*digest)});
  }
  return manifest;
}

// Both 0 and 100 are valid rollouts. minShell is not looked at here; a malformed one is refused by
// webbundle_check_compat.
bool webbundle_feed_entry_well_formed(const FeedEntry& entry) {
  return webbundle_parse_version(entry.version) && webbundle_parse_shell_api(entry.shell_api) &&
         webbundle_is_digest_text(entry.manifest_sha256) && entry.rollout <= 100;
}

// The order matters: the size cap limits what is hashed, the signature is checked on the exact
// bytes received, and only then is the text parsed and its content believed. Passing means that
// the manifest is consistent and fits this shell; the files themselves are not touched.
std::expected<Manifest, std::string> webbundle_validate_manifest(std::string_view manifest_json,
                                                                 std::string_view manifest_sig,
                                                                 const std::vector<webbundle::TrustedKey>& keys,
                                                                 const webbundle::ShellInfo& shell,
                                                                 std::string_view expected_version) {
  using R = std::expected<Manifest, std::string>;
  if (manifest_json.size() > webbundle::manifest_cap_bytes) {
    return R(std::unexpect,
             fmt::format("manifest is {} bytes, over {}", manifest_json.size(), webbundle::manifest_cap_bytes));
  }
  auto sigs = webbundle_parse_sig_file(manifest_sig);
  if (!sigs) return R(std::unexpect, fmt::format("manifest.sig: {}", sigs.error()));
  if (auto signer = webbundle_verify_sigs(manifest_json, *sigs, keys); !signer) {
    return R(std::unexpect, fmt::format("manifest: {}", signer.error()));
  }
  auto manifest = webbundle_parse_manifest(manifest_json);
  if (!manifest) return R(std::unexpect, fmt::format("manifest: {}", manifest.error()));
  if (manifest->schema != 1) return R(std::unexpect, fmt::format("manifest schema {} is not 1", manifest->schema));
  if (manifest->channel != shell.channel) {
    return R(std::unexpect,
             fmt::format("a {} bundle; this shell reads the {} channel", manifest->channel, shell.channel));
  }
  const auto version = webbundle_parse_version(manifest->version);
  if (!version) return R(std::unexpect, fmt::format("manifest version {} is not x.y.z", manifest->version));
  const auto expected = webbundle_parse_version(expected_version);
  // Ties the manifest to the version the caller asked for. Without it, a correctly signed manifest
  // of another version would be accepted in this one's place. An expected version that does not
  // parse is refused as well.
  if (!expected || *expected != *version) {
    return R(std::unexpect, fmt::format("manifest says {}, expected {}", version->text(), expected_version));
  }
  if (auto refused = webbundle_check_compat(shell, manifest->shell_api, manifest->min_shell)) {
    return R(std::unexpect, std::move(*refused));
  }
  const auto& files = manifest->files;
  if (files.empty() || files.size() > webbundle::max_files) {
    return R(std::unexpect, fmt::format("{} files (1 to {} allowed)", files.size(), webbundle::max_files));
  }
  // Holds the lower-case form of each path, so "App.js" and "app.js" collide. Lowering ASCII
  // letters is enough, since webbundle_check_path has already refused other alphabets for the same
  // entry.
  std::set<std::string> seen;
  for (const auto& file : files) {
    if (!webbundle_check_path(file.path)) return R(std::unexpect, fmt::format("path {} is refused", file.path));
    if (!webbundle_is_digest_text(file.sha256)) {
      return R(std::unexpect, fmt::format("{}: sha256 is not 64 lowercase hex digits", file.path));
    }
    if (!seen.insert(common::ascii_lower_text(file.path)).second) {
      return R(std::unexpect, fmt::format("{} is listed twice (Windows paths ignore case)", file.path));
    }
  }
  // Compared with exact case, so an entry "Index.html" is not satisfied by "index.html". Being in
  // the list also means the entry has passed the path rule and has a digest.
  if (std::ranges::find(files, manifest->entry, &webbundle::FileEntry::path) == files.end()) {
    return R(std::unexpect, fmt::format("entry {} is not in the file list", manifest->entry));
  }
  // Each size fits 64 bits, the sum of 4096 of them fits 128.
  unsigned __int128 total = 0;
  for (const auto& file : files) total += file.size;
  if (total > shell.max_total_bytes) {
    return R(std::unexpect, fmt::format("{} bytes, over the {} byte cap", total, shell.max_total_bytes));
  }
  return manifest;
}

// Falls back to the release channel for a file that is missing, over the cap, not UTF-8 or holds
// any other word. Only the test channel's name selects it, with case and surrounding white space
// ignored. UTF-8 is checked first because trim_white_space depends on it.
std::string webbundle_read_channel(const std::filesystem::path& channel_file) {
  auto text = common::read_file_bounded(channel_file, channel_file_cap_bytes);
  if (!text || !common::utf8_valid(*text)) return std::string(webbundle::release_channel);
  const std::string_view trimmed = trim_white_space(*text);
  return common::ascii_lower_text(trimmed) == webbundle::test_channel ? std::string(webbundle::test_channel)
                                                         : std::string(webbundle::release_channel);
}

// Opens, measures, reads and hashes through one descriptor and returns the very bytes that were
// hashed. Callers should use these bytes and not open the path again, as the file could have been
// replaced in between.
std::expected<std::string, std::string> webbundle_read_verified(const std::filesystem::path& folder,
                                                                std::string_view path, std::string_view sha256,
                                                                std::uint64_t size) {
  using R = std::expected<std::string, std::string>;
  if (auto located = webbundle_file_path(folder, path); !located) return R(std::unexpect, located.error());
  const common::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return R(std::unexpect, fmt::format("{}: {}", path, common::os_error_text(errno)));
  const common::Fd fd(open_beneath_no_links(dir.get(), "files/" + std::string(path)));
  if (fd.get() < 0) {
    if (errno == ELOOP || errno == EXDEV) return R(std::unexpect, fmt::format("{}: not a plain file", path));
    return R(std::unexpect, fmt::format("{}: {}", path, common::os_error_text(errno)));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return R(std::unexpect, fmt::format("{}: {}", path, common::os_error_text(errno)));
  // A FIFO or device can get this far, because O_NONBLOCK lets the open succeed without a partner;
  // it is refused before anything is read.
  if (!S_ISREG(info.st_mode)) return R(std::unexpect, fmt::format("{}: not a plain file", path));
  // Comes before the buffer is allocated, so a large size in the manifest takes up memory only if
  // the file on disk is really that large.
  if (static_cast<std::uint64_t>(info.st_size) != size) {
    return R(std::unexpect, fmt::format("{}: {} bytes on disk, the manifest says {}", path, info.st_size, size));
  }
  // Never more than one byte past the signed size: a file that grew after
  // fstat is caught without reading it whole.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  std::size_t used = 0;
  // Repeats after short reads until the file ends or the buffer is full. With a signed size of 10
  // the buffer holds 11 bytes: a file that has grown to 12 gives 11 and one cut to 7 gives 7, and
  // the test below refuses both.
  while (used < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return R(std::unexpect, fmt::format("{}: {}", path, common::os_error_text(errno)));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used != size) {
    return R(std::unexpect, fmt::format("{}: {} bytes on disk, the manifest says {}", path, used, size));
  }
  bytes.resize(used);
  if (webbundle_sha256_hex(bytes) != sha256) {
    return R(std::unexpect, fmt::format("{}: its bytes are not the signed ones", path));
  }
  return bytes;
}

// Reads and hashes every listed file, so the cost grows with the size of the bundle, and stops at
// the first failure. The bytes are dropped again: success describes the folder at this moment
// only. Files on disk that the manifest does not list go unnoticed.
std::expected<Manifest, std::string> webbundle_load_installed(const std::filesystem::path& folder,
                                                              const std::vector<webbundle::TrustedKey>& keys,
                                                              const webbundle::ShellInfo& shell,
                                                              std::string_view expected_version) {
  using R = std::expected<Manifest, std::string>;
  auto manifest_json = read_bundle_document(folder / "manifest.json", webbundle::manifest_cap_bytes);
  if (!manifest_json) return R(std::unexpect, fmt::format("manifest.json: {}", manifest_json.error()));
  auto manifest_sig = read_bundle_document(folder / "manifest.sig", webbundle::sig_file_cap_bytes);
  if (!manifest_sig) return R(std::unexpect, fmt::format("manifest.sig: {}", manifest_sig.error()));
  auto manifest = webbundle_validate_manifest(*manifest_json, *manifest_sig, keys, shell, expected_version);
  if (!manifest) return manifest;
  for (const auto& file : manifest->files) {
    if (auto read = webbundle_read_verified(folder, file.path, file.sha256, file.size); !read) {
      return R(std::unexpect, std::move(read.error()));
    }
  }
  return manifest;
}

// Leaves out versions that are not set. The same version may appear twice, which does no harm, as
// webbundle_collect_garbage only searches the list.
std::vector<std::string> webbundle_keep_list(const std::optional<std::string>& current,
                                             const std::optional<std::string>& staged,
                                             const std::optional<std::string>& loaded) {
  std::vector<std::string> keep;
  for (const auto* version : {&current, &staged, &loaded}) {
    if (*version) keep.push_back(**version);
  }
  return keep;
}

// Deletes version folders, and their incoming and old forms, unless `keep` has their exact name.
// Names that are not versions are left alone. If the folder cannot be opened, nothing is removed
// and the answer is empty.
std::vector<std::string> webbundle_collect_garbage(const std::filesystem::path& folder,
                                                   const std::vector<std::string>& keep) {
  std::vector<std::string> removed;
  std::error_code error;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return removed;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    std::string_view version = name;
    for (const std::string_view prefix : {webbundle::incoming_prefix, webbundle::old_prefix}) {
      if (version.starts_with(prefix)) {
        version.remove_prefix(prefix.size());
        break;
      }
    }
    // Judges the name without its prefix, so unrelated entries in the folder survive. At most one
    // prefix has been taken off.
    if (!webbundle_parse_version(version)) continue;
    std::error_code kind_error;
    // is_directory follows links, so a link to a folder needs the second test to be left in place.
    if (!entry.is_directory(kind_error) || entry.is_symlink(kind_error)) continue;
    // Uses the full name, prefix included. Keeping "1.2.3" therefore does not protect the incoming
    // or old folder of 1.2.3, so this must not run while such a folder is still needed.
    if (std::ranges::find(keep, name) != keep.end()) continue;
    std::error_code remove_error;
    std::filesystem::remove_all(entry.path(), remove_error);
    // Reports only folders that are completely gone; one that failed part-way stays and is tried
    // again on the next call.
    if (!remove_error) removed.push_back(name);
  }
  return removed;
}

}  // namespace plexa
