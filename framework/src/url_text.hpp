// Small text helpers for the URLs the framework builds and reads.
#pragma once

#include <string>
#include <string_view>

namespace plexa::fw {

// "%2F" -> "/"; malformed escapes are kept as they are.
std::string percent_decode(std::string_view text);
// True when text starts with "scheme:" (RFC 3986: ALPHA *(ALPHA / DIGIT / "+" / "-" / ".")).
bool has_url_scheme(std::string_view text);
// "native://localhost/a?b" -> "native://localhost"; "" when there is no authority.
std::string url_origin(std::string_view url);
// The mime type for a path's extension (application/octet-stream when unknown).
std::string_view mime_type_for(std::string_view path);

}  // namespace plexa::fw
