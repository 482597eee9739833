/*
 * Reads an update feed into a record when its release is newer than the running one, and checks
 * the signature of the downloaded bytes. updater_read_feed validates the JSON, picks the platform
 * entry and compares versions. updater_verify checks the bytes against the key and then hands the
 * signed comment to updater_check_signed_version, which ties the signature to the announced
 * version. Nothing is kept between calls, and failures are returned as text.
 */
#include <fmt/format.h>

#include <array>
#include <cctype>

#include "common/encoding.hpp"
#include "common/json.hpp"
#include "common/minisign.hpp"
#include "framework/updater.hpp"

namespace plexa::fw {
namespace {

// The result converts to std::expected with any value type, so functions with different results
// can share it.
std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// The record's platform entry: `platforms` when present, else the top level.
std::expected<const common::Json*, std::string> platform_entry(const common::Json& feed) {
  auto platforms = feed.find("platforms");
  // A null `platforms` counts as absent. The returned pointer refers into `feed`, which must
  // outlive it.
  if (platforms == feed.end() || platforms->is_null()) return &feed;
  if (!platforms->is_object()) return fail(std::string(updater_no_valid_json));
  // The keys are tried in their order and the first one present wins. If its value is not an
  // object the feed is refused, without trying the next key.
  for (std::string_view key : updater_platform_keys) {
    auto entry = platforms->find(std::string(key));
    if (entry != platforms->end()) {
      if (!entry->is_object()) return fail(std::string(updater_no_valid_json));
      return &*entry;
    }
  }
  std::string list;
  for (std::string_view key : updater_platform_keys) list += fmt::format("{}\"{}\"", list.empty() ? "" : ", ", key);
  return fail(fmt::format(
      "None of the fallback platforms `[{}]` were found in the response `platforms` object", list));
}

std::expected<std::string, std::string> entry_text(const common::Json& entry, std::string_view key) {
  auto found = entry.find(std::string(key));
  // A null field is reported as not set, the same as a missing one, while a value of another type
  // makes the whole answer invalid.
  if (found == entry.end() || found->is_null()) {
    return fail(fmt::format("the `{}` field was not set on the updater response", key));
  }
  if (!found->is_string()) return fail(std::string(updater_no_valid_json));
  return found->get<std::string>();
}

// Reads exactly `count` digits from position `at`: for "2024-05", at 5 and count 2 give 5. On
// failure `out` may be left unset or half built, so it is read only after true.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

bool updater_is_rfc3339(std::string_view t) {
  int year, month, day, hour, minute, second;
  // The order matters: the length test comes before t[4] and the later fixed positions are read.
  // Twenty characters is the shortest full form, as in "2024-05-01T00:00:00Z".
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> month_days{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked first because it indexes month_days. The leap day is added for February
  // only: 2024 and 2000 allow 29, 1900 does not.
  if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] + (month == 2 && leap)) return false;
  // Second 60 is let through for leap seconds.
  if (hour > 23 || minute > 59 || second > 60) return false;
  std::size_t at = 19;
  // Position 19 exists because of the length test above. A dot needs at least one digit after it,
  // with no upper limit on their number.
  if (t[at] == '.') {
    const std::size_t start = ++at;
    while (at < t.size() && std::isdigit(static_cast<unsigned char>(t[at]))) ++at;
    if (at == start) return false;
  }
  // The zone is required, so a time that ends after its seconds or fraction is refused.
  if (at == t.size()) return false;
  if (t[at] == 'Z' || t[at] == 'z') return at + 1 == t.size();
  int offset_hour, offset_minute;
  // A numeric offset is exactly six characters at the very end, such as "+02:00". The length is
  // compared before the colon is read.
  return (t[at] == '+' || t[at] == '-') && at + 6 == t.size() && digits(t, at + 1, 2, offset_hour) &&
         t[at + 3] == ':' && digits(t, at + 4, 2, offset_minute) && offset_hour <= 23 && offset_minute <= 59;
}

std::expected<std::optional<UpdateRecord>, std::string> updater_read_feed(long status, std::string_view body,
                                                                          const common::SemVer& current) {
  // 204 is the endpoint's way to say there is no update, so the body is not looked at.
  if (status == 204) return std::nullopt;
  if (status < 200 || status > 299) return fail(std::string(updater_no_valid_json));
  auto feed = common::json_parse(body);
  if (!feed || !feed->is_object()) return fail(std::string(updater_no_valid_json));

  auto version_field = feed->find("version");
  // `name` stands in only when `version` is missing. A `version` of the wrong type is refused and
  // not replaced.
  if (version_field == feed->end()) version_field = feed->find("name");
  if (version_field == feed->end() || !version_field->is_string()) return fail(std::string(updater_no_valid_json));
  // This is a view into `feed`. Leading "v" letters are dropped, so "v1.2.0" becomes "1.2.0", and
  // the record stores that shortened text, which is later compared with the signed version.
  std::string_view version_text = version_field->get_ref<const std::string&>();
  while (version_text.starts_with('v')) version_text.remove_prefix(1);
  auto version = common::SemVer::parse(version_text);
  if (!version) return fail(std::string(updater_no_valid_json));

  UpdateRecord record;
  record.version = std::string(version_text);
  // Notes of another type are skipped, while a `pub_date` that is neither null nor a valid date
  // text fails the whole feed.
  if (auto notes = feed->find("notes"); notes != feed->end() && notes->is_string()) record.notes = *notes;
  if (auto date = feed->find("pub_date"); date != feed->end() && !date->is_null()) {
    if (!date->is_string()) return fail(std::string(updater_no_valid_json));
    if (!updater_is_rfc3339(date->get_ref<const std::string&>())) {
      return fail(fmt::format("invalid value for `pub_date`: {}", date->get<std::string>()));
    }
    record.pub_date = date->get<std::string>();
  }
  auto entry = platform_entry(*feed);
  if (!entry) return fail(entry.error());
  auto url = entry_text(**entry, "url");
  if (!url) return fail(url.error());
  auto signature = entry_text(**entry, "signature");
  if (!signature) return fail(signature.error());
  record.url = std::move(*url);
  record.signature = std::move(*signature);

  // Compared last, so a malformed record is an error even when its version is not newer. An equal
  // or older version gives nullopt.
  if (!(*version > current)) return std::nullopt;
  return record;
}

// The comment is read as fields separated by tabs, and the first one starting with "version:"
// counts. "timestamp:1<tab>version:1.2.0" yields "1.2.0".
std::expected<void, std::string> updater_check_signed_version(std::string_view trusted_comment,
                                                              std::string_view announced) {
  std::optional<std::string_view> signed_version;
  std::string_view rest = trusted_comment;
  while (true) {
    const auto tab = rest.find('\t');
    // Without another tab, `tab` is npos and substr takes the rest, so the last field is examined
    // before the loop ends.
    std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_version = field.substr(std::string_view("version:").size());
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    return fail(
        "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
        "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
  }
  auto a = common::SemVer::parse(*signed_version);
  auto b = common::SemVer::parse(announced);
  // Versions are compared as parsed values when both parse. Otherwise the two texts must be equal
  // byte for byte.
  const bool same = (a && b) ? *a == *b : *signed_version == announced;
  if (!same) {
    return fail(fmt::format(
        "The update was signed for version {} but the update endpoint announced version {}. The endpoint "
        "response may have been tampered with to force installing a different release.",
        *signed_version, announced));
  }
  return {};
}

std::expected<void, std::string> updater_verify(std::string_view pubkey_base64, std::string_view signature_base64,
                                                common::ByteView bytes, std::string_view announced) {
  if (pubkey_base64.empty()) return fail(std::string(updater_no_key_text));
  auto key = common::minisign_public_key_from_base64(pubkey_base64);
  if (!key) return fail(fmt::format("the update key of this build is not valid: {}", key.error()));
  auto file = common::base64_decode(signature_base64);
  if (!file) return fail(std::string("the update signature is not valid Base64"));
  auto signature =
      common::minisign_signature_parse(std::string_view(reinterpret_cast<const char*>(file->data()), file->size()));
  if (!signature) return fail(fmt::format("the update signature could not be read: {}", signature.error()));
  // The comment is used only after this call has succeeded, because until then the version in it
  // is just a claim.
  auto trusted_comment = common::minisign_verify(*key, *signature, bytes);
  if (!trusted_comment) return fail(fmt::format("the update signature was refused: {}", trusted_comment.error()));
  return updater_check_signed_version(*trusted_comment, announced);
}

// A status without a listed reason ends at the number: 404 gives "404 Not Found", 418 gives "418"
// with no trailing space.
std::string updater_status_text(long status) {
  std::string_view reason;
  switch (status) {
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 304: reason = "Not Modified"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 408: reason = "Request Timeout"; break;
    case 410: reason = "Gone"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: reason = ""; break;
  }
  return fmt::format("Download request failed with status: {}{}{}", status, reason.empty() ? "" : " ", reason);
}

}  // namespace plexa::fw
