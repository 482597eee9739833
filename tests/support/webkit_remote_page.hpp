// The main page as a person sees it, read through WebKit's own remote
// inspector (WEBKIT_INSPECTOR_HTTP_SERVER): the program itself is not changed
// for it. The connection lives in webkit_remote_page.cpp, compiled once for
// the suites that use it: its WebSocket client is slow to compile.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace plexa::test {

// The main page as the WebKit remote inspector shows it: finds the page by
// its address on the inspector's target list and evaluates expressions in it.
class PageInspector {
 public:
  explicit PageInspector(std::uint16_t port);
  ~PageInspector();
  PageInspector(const PageInspector&) = delete;
  PageInspector& operator=(const PageInspector&) = delete;

  // Connects to the page whose address starts with `url_prefix`; the failure
  // text otherwise.
  std::expected<void, std::string> open(std::string_view url_prefix);

  // The value of `expression`, which must give a string.
  std::expected<std::string, std::string> evaluate(const std::string& expression);

 private:
  class Connection;
  std::unique_ptr<Connection> connection_;
};

// The shown view's facts (the label of each <dt> and the text of its <dd>)
// and the route, as one JSON text.
inline constexpr std::string_view shown_facts = R"(JSON.stringify({
  route: location.hash,
  facts: Object.fromEntries([...document.querySelectorAll("#view dt")].map(
    (dt) => [dt.textContent, dt.nextElementSibling ? dt.nextElementSibling.textContent : null])),
}))";

}  // namespace plexa::test
