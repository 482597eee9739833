/*
 * Turns URL text into its parts and one normalised href, in a single pass from left to right.
 * web_url_parse strips the text, splits off the scheme, cuts out the authority, and then reads
 * user information, host, port, path, query and fragment, each with its own helper and
 * percent-encode set. The helpers hand back string views into the stripped copy, so that copy has
 * to outlive them. Failures travel up as an error string in std::expected, and the first one ends
 * the parse. web_url_parse_https runs the same parse and then narrows the result to https with a
 * domain host.
 */
#include "core/web_url.hpp"

#include <fmt/format.h>

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <initializer_list>
#include <iterator>

#include "common/encoding.hpp"

namespace plexa {

namespace {

// ---- character classes and percent-encode sets -----------------------------

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
using common::ascii_iequals;
using common::ascii_lower;

// A set of bytes as a table, looked up once per byte.
using ByteSet = std::array<bool, 256>;

// Builds a lookup table at compile time. The flag covers bytes below 0x20 and above 0x7E, so a
// space (0x20) is not among them and has to be listed in one of the parts by a set that wants it
// encoded.
constexpr ByteSet byte_set(bool c0_controls, std::initializer_list<std::string_view> parts) {
  ByteSet set{};
  if (c0_controls) {
    for (std::size_t b = 0; b < set.size(); ++b) set[b] = b < 0x20 || b > 0x7E;
  }
  for (std::string_view part : parts) {
    // The cast matters where char is signed: a byte above 0x7F would otherwise become a negative
    // index.
    for (char c : part) set[static_cast<unsigned char>(c)] = true;
  }
  return set;
}

// The percent-encode sets: each the C0 control set (and every byte above
// 0x7E) with what it adds to the one it grows from.
constexpr std::string_view query_adds = " \"#<>";
constexpr std::string_view path_adds = "?^`{}";
// '#' is left out: the fragment starts after the first '#', and a later one stays in it as plain
// text.
constexpr ByteSet fragment_bytes = byte_set(true, {" \"<>`"});
constexpr ByteSet special_query_bytes = byte_set(true, {query_adds, "'"});
constexpr ByteSet path_bytes = byte_set(true, {query_adds, path_adds});
constexpr ByteSet userinfo_bytes = byte_set(true, {query_adds, path_adds, "/:;=@[\\]|"});
// Control characters and the space are not in this table; forbidden_domain_code_point adds them by
// range. '%' is in it, so a host that decodes to a literal '%' is refused.
constexpr ByteSet forbidden_domain_bytes = byte_set(false, {"#%/:<>?@[\\]^|"});

bool fragment_set(unsigned char b) { return fragment_bytes[b]; }
bool special_query_set(unsigned char b) { return special_query_bytes[b]; }
bool path_set(unsigned char b) { return path_bytes[b]; }
bool userinfo_set(unsigned char b) { return userinfo_bytes[b]; }

// Answers -1 for anything but a hex digit. ipv4_number also uses it for decimal and octal digits
// and compares the result with its radix.
int hex_value(char c) {
  if (ascii_digit(c)) return c - '0';
  const char l = ascii_lower(c);
  if (l >= 'a' && l <= 'f') return l - 'a' + 10;
  return -1;
}

// ---- the steps of the basic URL parser for a special scheme ----------------

// Leading and trailing C0 controls and spaces go; tabs and newlines go
// everywhere.
std::string preprocess(std::string_view text) {
  // Without the cast, a signed char holding a UTF-8 byte would be negative, count as below 0x20
  // and be trimmed away.
  auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outside(text.front())) text.remove_prefix(1);
  while (!text.empty() && outside(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// The scheme in lower case and the rest after its colon; nothing when the
// text does not begin with a scheme (which, without a base, fails).
std::optional<std::pair<std::string, std::string_view>> split_scheme(std::string_view text) {
  if (text.empty() || !ascii_alpha(text[0])) return std::nullopt;
  std::string scheme;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // The rest is a view into `text`, so the caller keeps that string alive. It is empty when the
    // colon ends the text.
    if (c == ':') return std::pair{scheme, text.substr(i + 1)};
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    scheme += ascii_lower(c);
  }
  return std::nullopt;
}

bool forbidden_domain_code_point(unsigned char b) { return b <= 0x20 || b == 0x7F || forbidden_domain_bytes[b]; }

// The host's escapes decoded. A '%' that starts no escape would stay, and is
// a forbidden domain code point: the host fails.
std::expected<std::string, std::string> decode_host(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '%') {
      out += input[i];
      continue;
    }
    // Both digits must lie inside the input. For "%41" at i = 0 the test is 2 < 3, giving 4 and 1,
    // so 'A'; for "a%4" at i = 1 it is 3 < 3, and the host fails.
    const int hi = i + 2 < input.size() ? hex_value(input[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(input[i + 2]) : -1;
    if (lo < 0) return std::unexpected(std::string("the host holds a forbidden character"));
    out += static_cast<char>(hi * 16 + lo);
    // With the loop's own step this passes the whole escape, so decoded output is not decoded
    // again: "%2541" gives "%41", whose '%' parse_host then refuses.
    i += 2;
  }
  return out;
}

struct Host {
  std::string text;
  bool ip = false;
};

// The WHATWG IPv4 number: decimal, "0x" hex or leading-zero octal.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  // An empty part comes from two dots in a row, as in "1..2", and fails the address.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    // A bare "0x" leaves no digits and reads as 0. A single "0" is too short for either prefix
    // test and stays decimal.
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    const int digit = hex_value(c);
    // Catches digits that are valid hex but too large for the radix, such as the 8 in "08", which
    // is read as octal.
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Checking after each digit keeps the product far below the 64-bit limit, however long the
    // part is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return value;
}

// The host's dot-separated parts, without one empty last part.
std::expected<std::string, std::string> parse_ipv4(std::string_view host) {
  if (host.size() > 1 && host.back() == '.') host.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const std::size_t dot = host.find('.', start);
    // The count is tested first, so a fifth part fails here instead of being written past the
    // array. At the last part `dot` is npos, and substr clamps the huge length to what is left.
    const auto number = count < numbers.size() ? ipv4_number(host.substr(start, dot - start)) : std::nullopt;
    if (!number) return std::unexpected(std::string("the host is not a valid IPv4 address"));
    numbers[count++] = *number;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return std::unexpected(std::string("the host is not a valid IPv4 address"));
  }
  // The last number fills all the bytes the earlier ones leave. "127.1" has count 2, so left is 3
  // and the last number must be below 2^24; the address is (127 << 24) + 1, written as 127.0.0.1.
  // A single number may use all 32 bits, which is why the shift is done in 64 bits.
  const std::size_t left = 5 - count;
  if (numbers[count - 1] >= (1ull << (8 * left))) return std::unexpected(std::string("the host is not a valid IPv4 address"));
  std::uint64_t address = numbers[count - 1];
  for (std::size_t i = 0; i + 1 < count; ++i) address += numbers[i] << (8 * (3 - i));
  std::string dotted;  // at most 15 characters: no allocation
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) dotted += '.';
    char digits[3];
    // to_chars writes no terminating null; the pointer it returns marks the end of the one to
    // three digits.
    dotted.append(digits, std::to_chars(digits, digits + sizeof digits, (address >> shift) & 255).ptr);
  }
  return dotted;
}

std::expected<std::string, std::string> parse_ipv6(std::string_view inside) {
  std::string text(inside);
  unsigned char bytes[16];
  if (inet_pton(AF_INET6, text.c_str(), bytes) != 1) return std::unexpected(std::string("the host is not a valid IPv6 address"));
  // Serialised as the standard says: lower-case hex pieces, the first
  // longest run of two or more zero pieces compressed to "::".
  std::uint16_t pieces[8];
  // inet_pton delivers the address in network order, so the first byte of each pair is the high
  // one.
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<std::uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // Starting at length 1 with a strict comparison means a lone zero piece is not compressed, and
  // the first of two equal runs wins.
  int best = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_length) {
      best = i;
      best_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // After an earlier piece one ':' is already written, so one more completes "::"; at the
      // start both are needed. For 2001:db8::1 the run is pieces 2 to 6, so i moves on by 4 and
      // the loop's step reaches piece 7.
      out += i == 0 ? "::" : ":";
      i += best_length - 1;
      continue;
    }
    out += fmt::format("{:x}", pieces[i]);
    if (i < 7) out += ":";
  }
  return out + "]";
}

// The order of the steps matters. Escapes are decoded first, so that "%45" is lower-cased like a
// plain 'E' and an encoded '/' is seen by the forbidden check. Lower-casing comes before the
// "xn--" test, which therefore also catches "XN--".
std::expected<Host, std::string> parse_host(std::string_view input) {
  if (input.starts_with('[')) {
    // A lone "[" fails this test, so the length below cannot go under zero. "[]" passes it and is
    // refused by parse_ipv6.
    if (!input.ends_with(']')) return std::unexpected(std::string("the host is not a valid IPv6 address"));
    auto ip = parse_ipv6(input.substr(1, input.size() - 2));
    if (!ip) return std::unexpected(ip.error());
    return Host{std::move(*ip), true};
  }
  auto decoded = decode_host(input);
  if (!decoded) return std::unexpected(decoded.error());
  std::string& ascii = *decoded;
  // Runs on the decoded bytes, so an escaped non-ASCII host such as "%C3%A9" is refused just like
  // one written directly.
  if (std::ranges::any_of(ascii, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected(std::string("the host is not written in ASCII"));
  }
  for (char& c : ascii) c = ascii_lower(c);
  if (ascii.empty()) return std::unexpected(std::string("the host is empty"));
  if (std::ranges::any_of(ascii, [](char c) { return forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
    return std::unexpected(std::string("the host holds a forbidden character"));
  }
  // Labels: an "xn--" label would need IDNA decoding; a last label that is a
  // number makes the host an IPv4 address (or a failure). Neither is a
  // domain of this reader.
  const std::string_view host = ascii;
  if (host.starts_with("xn--") || host.find(".xn--") != std::string_view::npos) {
    return std::unexpected(std::string("the host is an IDNA name"));
  }
  // One trailing dot is ignored only for finding the last label. A domain keeps it in its text:
  // "example.com." stays as it is.
  const std::string_view without_last_dot = host.size() > 1 && host.back() == '.' ? host.substr(0, host.size() - 1) : host;
  const std::size_t last_dot = without_last_dot.rfind('.');
  const std::string_view last = last_dot == std::string_view::npos ? without_last_dot : without_last_dot.substr(last_dot + 1);
  const bool decimal = !last.empty() && std::ranges::all_of(last, ascii_digit);
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                   std::ranges::all_of(last.substr(2), [](char c) { return hex_value(c) >= 0; });
  // There is no way back to a domain from here: "a.1" ends in a number, so it goes to parse_ipv4
  // and fails. A bare "0x" counts as hex too, because all_of holds for an empty range, which
  // agrees with ipv4_number.
  if (decimal || hex) {
    auto ip = parse_ipv4(host);
    if (!ip) return std::unexpected(ip.error());
    return Host{std::move(*ip), true};
  }
  return Host{std::move(ascii), false};
}

// Also decides how web_url_parse goes on: a scheme without an entry here is returned without its
// parts being read.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// The port text between ':' and the end of the authority.
std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text,
                                                                     std::optional<std::uint16_t> default_value) {
  // A colon with nothing after it is valid: this is a success holding no port, not an error.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return std::unexpected(std::string("the port is not a number"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested per digit, so the value cannot overflow. Leading zeros do no harm: "00443" reads as
    // 443, and for https the default rule below then drops it.
    if (value > 65535) return std::unexpected(std::string("the port is out of range"));
  }
  if (default_value && value == *default_value) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool single_dot(std::string_view s) { return s == "." || ascii_iequals(s, "%2e"); }

// The escaped spellings count as dots, so "/a/%2E%2e/b" resolves to "/b" just as "/a/../b" does.
bool double_dot(std::string_view s) {
  return s == ".." || ascii_iequals(s, ".%2e") || ascii_iequals(s, "%2e.") || ascii_iequals(s, "%2e%2e");
}

// The path of a special URL, '\' counting as '/'; dot segments resolved.
// Each segment goes out as '/' and its encoding, which holds no '/': the last
// '/' written starts the last segment.
std::string serialise_path(std::string_view text) {
  // Each segment writes its own '/', so the leading one goes. Empty text still makes one empty
  // segment and gives "/". For "/a/b/../c" the output runs "/a", "/a/b", back to "/a", then
  // "/a/c".
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  std::string out;
  out.reserve(text.size() + 1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = text.substr(start, last ? std::string_view::npos : end - start);
    if (double_dot(segment)) {
      // Output that is not empty holds at least one '/', so rfind finds one. At the root there is
      // nothing to cut and ".." has no effect.
      if (!out.empty()) out.resize(out.rfind('/'));
      // A path ending in a dot segment names a directory and keeps its slash: "/a/b/.." becomes
      // "/a/".
      if (last) out += '/';
    } else if (single_dot(segment)) {
      if (last) out += '/';
    } else {
      out += '/';
      // '%' is not in the path set, so an escape already in the text, such as "%20", is not
      // encoded a second time.
      common::percent_encode_into(out, segment, path_set);
    }
    if (last) break;
    start = end + 1;
  }
  return out;
}

}  // namespace

std::expected<WebUrl, std::string> web_url_parse(std::string_view text) {
  // The views below (rest, authority, tail) point into this string, so it has to live until the
  // function returns.
  const std::string input = preprocess(text);
  auto scheme = split_scheme(input);
  if (!scheme) return std::unexpected(std::string("not an absolute URL"));
  WebUrl url;
  url.scheme = scheme->first;
  const auto default_value = default_port(url.scheme);
  if (!default_value) {
    // Not a special scheme: nothing of it matters beyond its name here.
    url.href = url.scheme + ":" + std::string(scheme->second);
    return url;
  }

  // Any run of '/' and '\' after the scheme leads to the authority.
  std::string_view rest = scheme->second;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // The delimiter stays at the front of the tail, which lets the steps below tell a path from a
  // query or fragment.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

  // The last '@' ends the user information; earlier ones belong to it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first ':' splits name from password and later ones are encoded: "u:p:q@h" gives "u" and
    // "p%3Aq". In "a@b@h" the name is "a%40b" and the host is "h".
    const std::size_t colon = userinfo.find(':');
    url.username = common::percent_encode(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) url.password = common::percent_encode(userinfo.substr(colon + 1), userinfo_set);
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::unexpected(std::string("the host is missing"));
  }

  // A ':' inside brackets belongs to an IPv6 address, not to the port.
  std::size_t port_colon = std::string_view::npos;
  // `depth` is only a flag for being inside brackets. In "[::1]:8080" the colons at 1 and 2 are
  // skipped and the one at 5 starts the port.
  for (std::size_t i = 0, depth = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') depth = 1;
    if (authority[i] == ']') depth = 0;
    if (authority[i] == ':' && depth == 0) {
      port_colon = i;
      break;
    }
  }
  const std::string_view host_text = authority.substr(0, port_colon);
  if (host_text.empty()) return std::unexpected(std::string("the host is missing"));
  auto host = parse_host(host_text);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(host->text);
  url.host_is_ip = host->ip;
  if (port_colon != std::string_view::npos) {
    auto port = parse_port(authority.substr(port_colon + 1), default_value);
    if (!port) return std::unexpected(port.error());
    url.port = *port;
  }

  // '#' is looked for first because a '?' after it belongs to the fragment: "/a#b?c" has the path
  // "/a", the fragment "b?c" and no query.
  const std::size_t hash = tail.find('#');
  const std::string_view before_fragment = tail.substr(0, hash);
  const std::size_t question = before_fragment.find('?');
  url.path = serialise_path(before_fragment.substr(0, question));
  if (question != std::string_view::npos) {
    // The query is set even when its text is empty, so the href keeps a bare '?'.
    url.query.emplace();
    common::percent_encode_into(*url.query, before_fragment.substr(question + 1), special_query_set);
  }
  if (hash != std::string_view::npos) {
    url.fragment.emplace();
    common::percent_encode_into(*url.fragment, tail.substr(hash + 1), fragment_set);
  }

  std::string& href = url.href;
  // The extra 16 covers the separators and the port, at most 13 characters: "://", ':', '@', ':'
  // with five digits, '?' and '#'.
  href.reserve(url.scheme.size() + url.username.size() + url.password.size() + url.host.size() + url.path.size() +
               (url.query ? url.query->size() : 0) + (url.fragment ? url.fragment->size() : 0) + 16);
  href.append(url.scheme).append("://");
  if (!url.username.empty() || !url.password.empty()) {
    href += url.username;
    if (!url.password.empty()) href.append(":").append(url.password);
    href += '@';
  }
  href += url.host;
  if (url.port) fmt::format_to(std::back_inserter(href), ":{}", *url.port);
  href += url.path;
  if (url.query) href.append("?").append(*url.query);
  if (url.fragment) href.append("#").append(*url.fragment);
  return url;
}

std::expected<HttpsUrl, std::string> web_url_parse_https(std::string_view text) {
  auto url = web_url_parse(text);
  if (!url) return std::unexpected(url.error());
  // A scheme that is not special parses successfully with its name set, so the message here can
  // say which one it was.
  if (url->scheme != "https") return std::unexpected(fmt::format("the scheme is {}, not https", url->scheme));
  if (url->host_is_ip) return std::unexpected(std::string("the host is an IP address"));
  return HttpsUrl{std::move(url->username), std::move(url->password), std::move(url->host), url->port,
                  std::move(url->href)};
}

}  // namespace plexa
