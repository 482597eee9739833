/*
 * Answers page requests from the context's asset source and completes window addresses that have
 * no scheme. The request path is percent-decoded once, and that decoded form serves the asset
 * lookup, the content type and the CSP hashes alike. An HTML page also carries the policy's
 * Content-Security-Policy when one is set.
 */
#include <array>
#include <cctype>
#include <utility>

#include "framework/backend.hpp"
#include "url_text.hpp"

namespace plexa::fw {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 26> kMimeTypes{{
    {"html", "text/html"},        {"htm", "text/html"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"},
    {"css", "text/css"},          {"json", "application/json"},
    {"map", "application/json"},  {"svg", "image/svg+xml"},
    {"png", "image/png"},         {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},       {"gif", "image/gif"},
    {"webp", "image/webp"},       {"ico", "image/x-icon"},
    {"avif", "image/avif"},       {"woff", "font/woff"},
    {"woff2", "font/woff2"},      {"ttf", "font/ttf"},
    {"otf", "font/otf"},          {"wasm", "application/wasm"},
    {"txt", "text/plain"},        {"mp3", "audio/mpeg"},
    {"ogg", "audio/ogg"},         {"wav", "audio/wav"},
    {"mp4", "video/mp4"},         {"webm", "video/webm"},
}};

}  // namespace

std::string_view mime_type_for(std::string_view path) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: "/v1.2/readme" has no extension and gets the
  // fallback type.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string extension;
  // Lowercased so that "LOGO.PNG" finds "png"; the cast to unsigned char is needed because tolower
  // is undefined for negative values.
  for (char c : path.substr(dot + 1)) extension += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [known, type] : kMimeTypes) {
    if (known == extension) return type;
  }
  return "application/octet-stream";
}

SchemeResponse serve_app_page(const Context& context, std::string_view raw_path) {
  const std::string path = percent_decode(raw_path);
  std::optional<std::string> bytes;
  if (context.assets) bytes = context.assets->get(path);
  // A context without assets and a path the assets do not hold end in the same 404.
  if (!bytes) return SchemeResponse{404, {{"Content-Type", "text/plain"}}, "not found"};

  const std::string_view type = mime_type_for(path);
  SchemeResponse response;
  // The source can change under the pages while they run (another set of
  // files installed): the webview asks again on every load instead of reusing
  // bytes of the files it served before.
  response.headers.emplace_back("Cache-Control", "no-cache");
  if (type == "text/html") {
    response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    if (!context.policy.csp.empty()) {
      // The assets pointer cannot be null here, since the bytes came from it.
      response.headers.emplace_back("Content-Security-Policy",
                                    csp_header(context.policy, context.assets->csp_hashes(path), {}));
    }
  } else {
    response.headers.emplace_back("Content-Type", std::string(type));
  }
  response.body = std::move(*bytes);
  return response;
}

std::string resolve_window_url(const std::string& url) {
  if (has_url_scheme(url)) return url;
  // Leading slashes are dropped and one is put back, so "a.html", "/a.html" and "//a.html" give
  // the same address, and an empty url gives the root of the origin.
  std::string_view rest = url;
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return std::string(kAppOrigin) + "/" + std::string(rest);
}

}  // namespace plexa::fw
