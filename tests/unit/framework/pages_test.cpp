/*
 * Checks the policy header built for pages, the serving of pages from an asset source, and the
 * URLs and custom schemes windows load from. The header, page and URL tests call the framework's
 * functions directly, with no app running; only the scheme tests build a driver. The two halves
 * meet in serve_app_page, where the asset source's hashes end up in the policy header.
 */
#include <gtest/gtest.h>

#include "fixture.hpp"
#include "framework/backend.hpp"

namespace plexa::fw {
namespace {

// Names are compared exactly, case included, and the first match wins. An absent header gives
// nullopt, which differs from an empty value.
std::optional<std::string> header(const SchemeResponse& response, const std::string& name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(Csp, DirectivesSortedWithHashesAndNoncesInScriptSrc) {
  SecurityPolicy policy;
  // Listed out of order, while the expected header is alphabetical by directive. Hashes arrive
  // already quoted and go after the existing sources; the nonce arrives bare and is wrapped as
  // 'nonce-n0nce'.
  policy.csp = {{"style-src", "'self' 'unsafe-inline'"}, {"default-src", "'self'"}, {"script-src", "'self'"},
                {"connect-src", "ipc: native:"}};
  EXPECT_EQ(csp_header(policy, {"'sha256-AAA='", "'sha256-BBB='"}, {"n0nce"}),
            "connect-src ipc: native:; default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' "
            "'nonce-n0nce'; style-src 'self' 'unsafe-inline'");
  EXPECT_EQ(csp_header(policy, {}, {}),
            "connect-src ipc: native:; default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'");
}

TEST(Csp, ExemptScriptSrcIsSentUnchanged) {
  SecurityPolicy policy;
  policy.csp = {{"script-src", "'self' 'unsafe-eval'"}, {"img-src", "*"}};
  // An exempt directive gets neither the hash nor the nonce, but it is still sorted with the
  // others.
  policy.csp_exempt = {"script-src"};
  EXPECT_EQ(csp_header(policy, {"'sha256-AAA='"}, {"n"}), "img-src *; script-src 'self' 'unsafe-eval'");
}

TEST(Csp, HashesCreateScriptSrcWhenThePolicyHasNone) {
  SecurityPolicy policy;
  policy.csp = {{"default-src", "'self'"}};
  // The new script-src holds just the hash; the 'self' of default-src is not copied into it.
  EXPECT_EQ(csp_header(policy, {"'sha256-A='"}, {}), "default-src 'self'; script-src 'sha256-A='");
}

TEST(AppPages, ServedWithTypeAndPolicy) {
  Context context;
  context.policy.csp = {{"default-src", "'self'"}};
  context.assets = std::make_shared<test::MemoryAssets>(
      std::map<std::string, std::string>{{"/index.html", "<p>hi</p>"}, {"/app.js", "1"}, {"/a b.css", "p{}"}},
      std::vector<std::string>{"'sha256-X='"});

  const SchemeResponse page = serve_app_page(context, "/index.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<p>hi</p>");
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(header(page, "Content-Security-Policy"), "default-src 'self'; script-src 'sha256-X='");

  const SchemeResponse script = serve_app_page(context, "/app.js");
  EXPECT_EQ(header(script, "Content-Type"), "text/javascript");
  // Only the HTML page carries the policy, though the source reports hashes for the script's path
  // as well.
  EXPECT_FALSE(header(script, "Content-Security-Policy"));
  // The asset source may be swapped while the pages run: nothing is reused.
  EXPECT_EQ(header(page, "Cache-Control"), "no-cache");
  EXPECT_EQ(header(script, "Cache-Control"), "no-cache");
  // The path is percent-decoded before the lookup, so %20 finds the key "/a b.css".
  EXPECT_EQ(serve_app_page(context, "/a%20b.css").body, "p{}");
  EXPECT_EQ(serve_app_page(context, "/missing.html").status, 404);
}

TEST(AppPages, WindowUrls) {
  // A relative page is put under the app's origin with its fragment kept, a leading slash is not
  // doubled, and a full URL passes through unchanged.
  EXPECT_EQ(resolve_window_url("index.html#/start"), "native://localhost/index.html#/start");
  EXPECT_EQ(resolve_window_url("/overlay.html"), "native://localhost/overlay.html");
  EXPECT_EQ(resolve_window_url("https://example.com/x"), "https://example.com/x");
}

TEST(AppPages, CustomSchemeAnsweredAsynchronously) {
  AppBuilder builder;
  builder.register_async_uri_scheme("plasset", [](const App& app, SchemeRequest request, SchemeResponder responder) {
    // The task may run after the handler has returned, so it holds copies of the request and the
    // responder. The path it answers with has neither host nor query: "/img/a.png".
    app.spawn_task([request, responder] { responder.respond({200, {}, request.path + " from " + request.webview_label}); });
  });
  builder.register_async_uri_scheme("silent", [](const App&, SchemeRequest, SchemeResponder) {});
  auto driver = test::started(std::move(builder));
  ASSERT_TRUE(create_window(driver.app(), test::window_named("main")));
  EXPECT_EQ(driver.fetch("main", "plasset://localhost/img/a.png?v=1").body, "/img/a.png from main");
  // The silent handler lets its responder go unanswered, and the page gets a 500 instead of
  // waiting forever.
  EXPECT_EQ(driver.fetch("main", "silent://localhost/x").status, 500);
  EXPECT_EQ(driver.fetch("main", "native://localhost/index.html").body, "<html></html>");
}

TEST(AppPages, TheFrameworkSchemesCannotBeTaken) {
  AppBuilder builder;
  builder.register_async_uri_scheme("ipc", [](const App&, SchemeRequest, SchemeResponder) {});
  // Calls create directly because test::started expects success; the refusal comes before the app
  // is started.
  auto driver = headless::Driver::create(std::move(builder), test::test_context());
  ASSERT_FALSE(driver);
  EXPECT_EQ(driver.error(), "the scheme ipc is the framework's");
}

}  // namespace
}  // namespace plexa::fw
