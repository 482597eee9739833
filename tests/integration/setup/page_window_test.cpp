// The setup's page window keeps its page: what the page (or anything
// dropped on it) tries, to go elsewhere or to speak from another document,
// never reaches the host.
#include "platform/page_window.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace plexa::platform {
namespace {

// Checks the decision function alone, with no window opened. A navigation passes only when both
// its kind and its address fit: kPageAddress is allowed in view yet refused as a new window, and
// an address that merely shares the page's scheme is refused too.
TEST(PageWindowPolicy, OnlyThePageItselfLoadsAndNeverInANewWindow) {
  struct Case {
    const char* what;
    PageNavigation kind;
    std::string uri;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"the page, and its reload", PageNavigation::in_view, kPageAddress, true},
      {"a dropped link", PageNavigation::in_view, "https://example.com/setup.html", false},
      {"a dropped file", PageNavigation::in_view, "file:///tmp/page.html", false},
      {"a frame of data", PageNavigation::in_view, "data:text/html,x", false},
      {"a blank frame", PageNavigation::in_view, "about:blank", false},
      {"another address of the scheme", PageNavigation::in_view, "pl-page://page/other", false},
      {"the page in a new window", PageNavigation::new_window, kPageAddress, false},
      {"a link in a new window", PageNavigation::new_window, "https://example.com/", false},
  };
  // The row's text names the failing case, and the remaining rows still run.
  for (const auto& c : cases) EXPECT_EQ(page_navigation_allowed(c.kind, c.uri), c.allowed) << c.what;
}

// A page that tries every way out, then says "end": the host must hear only
// its own two texts.
constexpr const char* kHostilePage = R"(<!doctype html><html><body><script>
const other = "<script>"
  + "try { window.webkit.messageHandlers.ipc.postMessage('frame'); } catch (e) {}"
  + "try { window.webkit.messageHandlers.ipc.postMessage({page: 'pl-page://page/', text: 'frame'}); } catch (e) {}"
  + "try { window.ipc.postMessage('frame'); } catch (e) {}"
  + "<\/script>";
window.ipc.postMessage("start");
// A message straight to the handler, past the bridge, even in its form.
try { window.webkit.messageHandlers.ipc.postMessage({page: "pl-page://page/", text: "forged"}); } catch (e) {}
for (const source of ["srcdoc", "data"]) {
  const frame = document.createElement("iframe");
  if (source === "srcdoc") frame.srcdoc = other;
  else frame.src = "data:text/html," + encodeURIComponent(other);
  document.body.appendChild(frame);
}
window.open("data:text/html," + encodeURIComponent(other));
setTimeout(() => window.ipc.postMessage("end"), 3000);
// Last: the top document tries to go elsewhere.
location.href = "about:blank";
</script></body></html>)";

TEST(PageWindowBridge, TheHostHearsOnlyThePagesOwnTopDocument) {
  // Locals are destroyed in reverse order, so the data folder and the list outlive the window that
  // uses them.
  test::TempDir data;
  std::vector<std::string> heard;
  std::unique_ptr<PageWindow> window;
  PageWindowSettings settings;
  settings.title = "page window test";
  settings.width = 200;
  settings.height = 200;
  settings.html = kHostilePage;
  settings.data_dir = data.path();
  // Captured by reference because window is still null here; it is assigned below, before the loop
  // runs.
  settings.on_page_message = [&](std::string text) {
    heard.push_back(text);
    // The page sends "end" from a 3000 ms timer, which leaves its frames, popup and redirect time
    // to get a message through first. Had the redirect replaced the page, the timer would be gone
    // with it and only the time limit would end the loop.
    if (text == "end") window->quit();
  };
  window = make_page_window(std::move(settings));
  ASSERT_NE(window, nullptr);
  // A limit for "it ended" only.
  const guint limit = g_timeout_add_seconds(
      120, [](gpointer self) { static_cast<PageWindow*>(self)->quit(); return G_SOURCE_REMOVE; }, window.get());
  window->run();
  // The timeout holds a raw pointer to the window, so it must not stay behind after this test.
  g_source_remove(limit);
  // Exact equality covers both failures: a message that slipped through adds an entry such as
  // "forged" or "frame", and a page that was navigated away leaves just "start".
  EXPECT_EQ(heard, (std::vector<std::string>{"start", "end"}));
}

}  // namespace
}  // namespace plexa::platform
