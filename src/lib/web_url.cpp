/*
 * Turns the text of an https URL into its parts and one normalised href, refusing hosts that are
 * IP addresses, IDNA names or not ASCII. web_url_parse_https cleans the text, splits off the
 * scheme, cuts authority, path, query and fragment apart, passes the pieces to the helpers and
 * joins the results. Those pieces are views into the one cleaned string, which must live until the
 * function returns. A step that fails ends the parse with a message saying why.
 */
#include "lib/web_url.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "common/encoding.hpp"

namespace plexa {

namespace {

// ---- character classes and percent-encode sets -----------------------------

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Bytes from 0x80 up fall in here too, so a non-ASCII character is escaped byte by byte. '%' is in
// none of the sets built on this one, so escapes already in the text aren't encoded twice.
bool c0_control_set(unsigned char b) { return b < 0x20 || b > 0x7E; }
bool in(std::string_view set, unsigned char b) { return set.find(static_cast<char>(b)) != std::string_view::npos; }

bool fragment_set(unsigned char b) { return c0_control_set(b) || in(" \"<>`", b); }
bool query_set(unsigned char b) { return c0_control_set(b) || in(" \"#<>", b); }
bool special_query_set(unsigned char b) { return query_set(b) || b == '\''; }
bool path_set(unsigned char b) { return query_set(b) || in("?^`{}", b); }
bool userinfo_set(unsigned char b) { return path_set(b) || in("/:;=@[\\]|", b); }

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
  // Without the cast a UTF-8 byte could be negative as a char and be cut off like a control.
  auto outside = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && outside(text.front())) text.remove_prefix(1);
  while (!text.empty() && outside(text.back())) text.remove_suffix(1);
  std::string out;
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
    if (c == ':') return std::pair{scheme, text.substr(i + 1)};
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
    // Lower case here lets the caller compare with "https" whatever the case of the input.
    scheme += ascii_lower(c);
  }
  return std::nullopt;
}

bool forbidden_domain_code_point(unsigned char b) {
  return b <= 0x20 || b == 0x7F || in("#%/:<>?@[\\]^|", b);
}

// The host's escapes decoded. A '%' that starts no escape would stay, and is
// a forbidden domain code point: the host fails.
std::expected<std::string, std::string> decode_host(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] != '%') {
      out += input[i];
      continue;
    }
    // Both digits must lie inside the input; lo is read only when hi was valid, so input[i + 2]
    // doesn't run past the end.
    const int hi = i + 2 < input.size() ? hex_value(input[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(input[i + 2]) : -1;
    if (lo < 0) return std::unexpected(std::string("the host holds a forbidden character"));
    // For "%41" this is 4 * 16 + 1 = 65, an 'A', which parse_domain lower-cases later.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::expected<std::string, std::string> parse_domain(std::string_view input) {
  if (input.starts_with('[')) return std::unexpected(std::string("the host is an IP address"));
  // Decoding comes before the checks, so an escape can't hide a forbidden character: "a%2Fb"
  // becomes "a/b" and fails.
  auto decoded = decode_host(input);
  if (!decoded) return decoded;
  const std::string& domain = *decoded;
  if (std::ranges::any_of(domain, [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    return std::unexpected(std::string("the host is not written in ASCII"));
  }
  std::string ascii;
  for (char c : domain) ascii += ascii_lower(c);
  if (ascii.empty()) return std::unexpected(std::string("the host is empty"));
  if (std::ranges::any_of(ascii, [](char c) { return forbidden_domain_code_point(static_cast<unsigned char>(c)); })) {
    return std::unexpected(std::string("the host holds a forbidden character"));
  }
  // Labels: an "xn--" label would need IDNA decoding; a last label that is a
  // number makes the host an IPv4 address (or a failure). Neither is a
  // domain of this reader.
  std::vector<std::string_view> labels;
  for (std::size_t start = 0;;) {
    const std::size_t dot = ascii.find('.', start);
    labels.emplace_back(std::string_view(ascii).substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (std::ranges::any_of(labels, [](std::string_view l) { return l.starts_with("xn--"); })) {
    return std::unexpected(std::string("the host is an IDNA name"));
  }
  // One trailing dot is allowed, but its empty label would hide the last real one: "1.2.3.4." must
  // still be judged by "4".
  if (labels.size() > 1 && labels.back().empty()) labels.pop_back();
  const std::string_view last = labels.back();
  const bool decimal = !last.empty() && std::ranges::all_of(last, ascii_digit);
  // A bare "0x" counts as a number too, since all_of is true when no digits follow.
  const bool hex = last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') &&
                   std::ranges::all_of(last.substr(2), [](char c) { return hex_value(c) >= 0; });
  if (decimal || hex) return std::unexpected(std::string("the host is an IP address"));
  return ascii;
}

// The port text between ':' and the end of the authority.
std::expected<std::optional<std::uint16_t>, std::string> parse_port(std::string_view text) {
  // A colon with nothing after it means no port.
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!ascii_digit(c)) return std::unexpected(std::string("the port is not a number"));
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value stays at or below 655359 and can't overflow, however long
    // the text.
    if (value > 65535) return std::unexpected(std::string("the port is out of range"));
  }
  // The default port of https is dropped, so ":443" and no port give the same href.
  if (value == 443) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool single_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += ascii_lower(c);
  return l == "." || l == "%2e";
}

// An escaped dot counts as a dot in either case, so "%2E." climbs one segment just as ".." does.
bool double_dot(std::string_view s) {
  std::string l;
  for (char c : s) l += ascii_lower(c);
  return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

// The path of a special URL, '\' counting as '/'; dot segments resolved.
std::string serialise_path(std::string_view text) {
  if (!text.empty() && (text.front() == '/' || text.front() == '\\')) text.remove_prefix(1);
  std::vector<std::string> segments;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find_first_of("/\\", start);
    const bool last = end == std::string_view::npos;
    const std::string_view segment = text.substr(start, last ? std::string_view::npos : end - start);
    if (double_dot(segment)) {
      // At the root there is nothing to pop, so "/../a" gives "/a".
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, which keeps the trailing slash:
      // "/a/b/.." gives "/a/".
      if (last) segments.emplace_back();
    } else if (single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(common::percent_encode(segment, path_set));
    }
    if (last) break;
    start = end + 1;
  }
  std::string out;
  // Even empty text yields one empty segment, so the path is at least "/".
  for (const std::string& s : segments) out += "/" + s;
  return out;
}

}  // namespace

std::expected<HttpsUrl, std::string> web_url_parse_https(std::string_view text) {
  const std::string input = preprocess(text);
  auto scheme = split_scheme(input);
  if (!scheme) return std::unexpected(std::string("not an absolute URL"));
  if (scheme->first != "https") return std::unexpected(fmt::format("the scheme is {}, not https", scheme->first));

  // Any run of '/' and '\' after the scheme leads to the authority.
  std::string_view rest = scheme->second;
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // The authority is cut off first: an '@' or ':' in the path or query would otherwise be taken
  // for user information or a port.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

  HttpsUrl url;
  // The last '@' ends the user information; earlier ones belong to it.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    // The first colon separates and later ones belong to the password: "u:p:q@host" gives "u" and
    // "p%3Aq".
    const std::size_t colon = userinfo.find(':');
    url.username = common::percent_encode(userinfo.substr(0, colon), userinfo_set);
    if (colon != std::string_view::npos) url.password = common::percent_encode(userinfo.substr(colon + 1), userinfo_set);
    authority = authority.substr(at + 1);
    if (authority.empty()) return std::unexpected(std::string("the host is missing"));
  }

  // A ':' inside brackets belongs to an IPv6 address, not to the port.
  std::size_t port_colon = std::string_view::npos;
  // Here depth is a flag, not a count. In "[::1]:80" the port colon is the one at index 5;
  // parse_domain then refuses the host for its bracket.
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
  auto host = parse_domain(host_text);
  if (!host) return std::unexpected(host.error());
  url.host = std::move(*host);
  if (port_colon != std::string_view::npos) {
    auto port = parse_port(authority.substr(port_colon + 1));
    if (!port) return std::unexpected(port.error());
    url.port = *port;
  }

  // The fragment is split off before the query, so a '?' after '#' stays in it: "/a#b?c" has no
  // query.
  const std::size_t hash = tail.find('#');
  const std::string_view before_fragment = tail.substr(0, hash);
  const std::size_t question = before_fragment.find('?');
  const std::string path = serialise_path(before_fragment.substr(0, question));

  url.href = "https://";
  // Empty credentials leave no '@', and an empty password drops its colon: "u:@host" is written as
  // "u@host".
  if (!url.username.empty() || !url.password.empty()) {
    url.href += url.username;
    if (!url.password.empty()) url.href += ":" + url.password;
    url.href += "@";
  }
  url.href += url.host;
  if (url.port) url.href += fmt::format(":{}", *url.port);
  url.href += path;
  // Tests for the mark, not for text after it, so an empty query keeps its '?'.
  if (question != std::string_view::npos) {
    url.href += "?";
    common::percent_encode_into(url.href, before_fragment.substr(question + 1), special_query_set);
  }
  if (hash != std::string_view::npos) {
    url.href += "#";
    common::percent_encode_into(url.href, tail.substr(hash + 1), fragment_set);
  }
  return url;
}

}  // namespace plexa
