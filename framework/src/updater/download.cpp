/*
 * Asks an endpoint for a newer release and fetches that release into memory, over a transport the
 * caller supplies and only from https addresses. updater_check passes the feed's answer to
 * updater_read_feed, and the record that comes out is the input of updater_download. The
 * downloaded bytes are returned only once the size, the HTTP status and the signature have been
 * accepted.
 */
#include <fmt/format.h>

#include <cctype>

#include "framework/updater.hpp"

namespace plexa::fw {
namespace {

bool is_https(std::string_view url) {
  if (url.size() < 8) return false;
  std::string scheme(url.substr(0, 8));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme == "https://";
}

}  // namespace

// Takes plain decimal digits only: a sign, a space or an empty header gives nullopt. Twenty digits
// is the length of UINT64_MAX.
std::optional<std::uint64_t> updater_content_length(const std::optional<std::string>& header) {
  if (!header || header->empty() || header->size() > 20) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : *header) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With value 1844674407370955161 the digit 5 still fits
    // and gives UINT64_MAX, while 6 is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::optional<UpdateRecord>, std::string> updater_check(UpdaterTransport& transport,
                                                                      const std::string& endpoint,
                                                                      const common::SemVer& current) {
  if (!is_https(endpoint)) return std::unexpected(fmt::format("the update endpoint is not https: {}", endpoint));
  auto answer = transport.get_feed(endpoint);
  if (!answer) return std::unexpected(answer.error());
  return updater_read_feed(answer->status, answer->body, current);
}

std::expected<common::Bytes, std::string> updater_download(UpdaterTransport& transport, const UpdateRecord& record,
                                                          std::string_view pubkey_base64,
                                                          const DownloadProgress& progress) {
  // Without a key nothing could be checked: nothing is fetched either.
  if (pubkey_base64.empty()) return std::unexpected(std::string(updater_no_key_text));
  if (!is_https(record.url)) return std::unexpected(std::string("the update's address is not https"));
  common::Bytes bytes;
  std::optional<std::uint64_t> total;
  bool too_large = false;
  UpdaterTransport::DownloadHooks hooks{
      .on_head =
          [&](long, const std::optional<std::string>& length) {
            total = updater_content_length(length);
            // The announced length only sizes the buffer and feeds the progress report. A larger
            // claim reserves nothing, and the bytes that really arrive decide in on_chunk.
            if (total && *total <= updater_download_max_bytes) bytes.reserve(*total);
          },
      .on_chunk =
          [&](common::ByteView chunk) {
            if (progress.stopped && progress.stopped()) return false;
            // Checked before the insert, so the buffer never grows past the bound.
            if (bytes.size() + chunk.size() > updater_download_max_bytes) {
              too_large = true;
              return false;
            }
            bytes.insert(bytes.end(), chunk.data(), chunk.data() + chunk.size());
            if (progress.on_chunk) progress.on_chunk(chunk.size(), total);
            return true;
          },
      .stopped = [&] { return progress.stopped && progress.stopped(); },
  };
  auto status = transport.download(record.url, hooks);
  // Tested before the status, so the size is reported and not whatever the transport says about a
  // transfer cut short.
  if (too_large) {
    return std::unexpected(fmt::format("the update is larger than {} MiB", updater_download_max_bytes >> 20));
  }
  if (!status) return std::unexpected(status.error());
  if (*status < 200 || *status > 299) return std::unexpected(updater_status_text(*status));
  if (auto verified = updater_verify(pubkey_base64, record.signature, bytes, record.version); !verified) {
    return std::unexpected(verified.error());
  }
  return bytes;
}

}  // namespace plexa::fw
