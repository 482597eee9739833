// Absolute https URLs read the way browsers read them (the WHATWG URL
// Standard), so that what the host checks is what a browser would open.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace plexa {

struct HttpsUrl {
  std::string username;  // percent-encoded, as serialised
  std::string password;  // percent-encoded, as serialised
  // A domain in ASCII lower case.
  std::string host;
  // Absent when the text gave none or gave the default 443.
  std::optional<std::uint16_t> port;
  // The serialised URL ("href"): the one text that stands for what was parsed.
  std::string href;
};

// Any absolute URL, read by the WHATWG URL Standard (special schemes in full;
// others only as far as their scheme).
struct WebUrl {
  std::string scheme;    // lower case
  std::string username;  // percent-encoded, as serialised
  std::string password;  // percent-encoded, as serialised
  // A domain in ASCII lower case, or an IP address as serialised ("1.2.3.4",
  // "[::1]"); empty for a scheme without a host.
  std::string host;
  bool host_is_ip = false;
  // Absent when the text gave none or gave the scheme's default.
  std::optional<std::uint16_t> port;
  std::string path;                     // serialised, from the first '/'
  std::optional<std::string> query;     // without its '?'; "" for a bare '?'
  std::optional<std::string> fragment;  // without its '#'; "" for a bare '#'
  std::string href;
};

// Errors: "not an absolute URL", or why the host or port does not read.
std::expected<WebUrl, std::string> web_url_parse(std::string_view text);

// Parses `text` as an absolute URL without a base. Answers the parts of an
// https URL, or why the text is not one: it does not parse, its scheme is
// another, or its host is not a domain this reader resolves (IP addresses,
// and domains outside ASCII, whose IDNA mapping it leaves to the browser, are
// refused rather than guessed).
std::expected<HttpsUrl, std::string> web_url_parse_https(std::string_view text);

}  // namespace plexa
