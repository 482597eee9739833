// A user's pointer on a page: an element is found through the WebKit remote
// inspector and clicked through XTest where the page draws it on the screen.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.hpp"
#include "child_process.hpp"
#include "webkit_remote_page.hpp"
#include "x11_windows.hpp"

namespace plexa::test {

// The script expression of the page's first element matching `selector`.
inline std::string element_by_selector(std::string_view selector) {
  return fmt::format("document.querySelector({})", common::Json(std::string(selector)).dump());
}

// The value of `expression`, or the failure in angle brackets.
inline std::string evaluate_text(PageInspector& page, const std::string& expression) {
  auto value = page.evaluate(expression);
  return value ? *value : "<" + value.error() + ">";
}

// The centre of the page's element `element` (a script expression), on the
// screen; nothing while there is no such element.
inline std::optional<std::pair<int, int>> screen_centre(PageInspector& page, X11Windows& x11, Window window,
                                                        const std::string& element) {
  const common::Json rect = common::Json::parse(evaluate_text(page, fmt::format(R"(JSON.stringify((() => {{
          const element = {};
          if (!element) return null;
          const r = element.getBoundingClientRect();
          return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
        }})()))",
                                                                                  element)),
                                                nullptr, false);
  const auto origin = x11.origin(window);
  if (!origin || !rect.is_array() || rect.size() != 2) return std::nullopt;
  return std::pair{origin->first + rect[0].get<int>(), origin->second + rect[1].get<int>()};
}

// The element's centre on the screen once the page has it; nothing when it
// never came within `limit`.
inline std::optional<std::pair<int, int>> awaited_centre(PageInspector& page, X11Windows& x11, Window window,
                                                         const std::string& element,
                                                         std::chrono::milliseconds limit = kWaitLimit) {
  std::optional<std::pair<int, int>> centre;
  eventually([&] { return (centre = screen_centre(page, x11, window, element)).has_value(); }, limit);
  return centre;
}

// Clicks the element once it is there and the page has laid itself out for
// the window's current size (a loaded machine may still be catching up with
// a resize); false when either never happened.
inline bool click_element(PageInspector& page, X11Windows& x11, Window window, const std::string& element,
                          std::chrono::milliseconds limit = kWaitLimit) {
  const bool laid_out = eventually([&] {
    const auto size = x11.size(window);
    return size && evaluate_text(page, "`${innerWidth}x${innerHeight}`") ==
                       fmt::format("{}x{}", size->first, size->second);
  }, limit);
  if (!laid_out) return false;
  const auto centre = awaited_centre(page, x11, window, element, limit);
  if (!centre) return false;
  x11.click_at(centre->first, centre->second);
  return true;
}

}  // namespace plexa::test
