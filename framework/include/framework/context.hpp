// What the application is before any window exists: identity, page policy,
// plugin settings, the asset source of its pages and the command authority.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace plexa::fw {

// A source of the pages' files, looked up by path ("/index.html").
class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The file's bytes, or nothing when the path names no file.
  virtual std::optional<std::string> get(std::string_view path) const = 0;
  // Every path the source holds.
  virtual std::vector<std::string> list() const = 0;
  // The script hashes ("'sha256-...'") that the policy admits for one page.
  virtual std::vector<std::string> csp_hashes(std::string_view page_path) const = 0;
};

struct SecurityPolicy {
  // Directive name -> source list (sources separated by single blanks).
  std::map<std::string, std::string> csp;
  // Directives sent unchanged: no hash or nonce is added to them.
  std::vector<std::string> csp_exempt;
  bool freeze_prototype = false;
};

// The Content-Security-Policy header text for one page: every directive, the
// page's script hashes and the framework's nonces added to "script-src"
// unless it is exempt.
std::string csp_header(const SecurityPolicy& policy, const std::vector<std::string>& script_hashes,
                       const std::vector<std::string>& nonces);

struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Who called a command: taken by the framework from the request itself,
// never from the page's words.
struct InvokeCaller {
  std::string window_label;
  std::string webview_label;
  std::string origin;  // e.g. "native://localhost"
  bool local = false;  // the page is served by the host itself
};

// The first gate of every command: nothing when the call is granted, the
// rejection text otherwise. Framework commands arrive as
// "plugin:<module>|<command>".
using AuthorityCheck =
    std::function<std::optional<std::string>(const InvokeCaller&, std::string_view command)>;

struct Context {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the data folders
  SecurityPolicy policy;
  common::Json plugins = common::Json::object();
  std::shared_ptr<AssetSource> assets;
  std::optional<Icon> default_window_icon;
  AuthorityCheck authority;
};

}  // namespace plexa::fw
