// The application context: identity, the pages' policy, the updater's
// settings and the authority, all constants of the build.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <sstream>

#include "manifest/context/app_context.hpp"
#include "manifest/context/app_icon.hpp"
#include "framework/headless.hpp"
#include "lib/dispatch.hpp"
#include "plexa/trust_anchors.hpp"

namespace plexa {
namespace {

using common::Json;

// "a b; c d" -> {a: "b", c: "d"}
std::map<std::string, std::string> parse_policy(const std::string& header) {
  // Keyed by directive name, so the tests can compare sources without depending on the order of
  // directives in the header.
  std::map<std::string, std::string> out;
  std::stringstream in(header);
  std::string part;
  // Splits at semicolons. Parts after the first still carry the blank that followed the semicolon:
  // "a b; c d" yields "a b" and " c d".
  while (std::getline(in, part, ';')) {
    // Drops the leading blanks so that the name starts at position 0. A part made of blanks alone
    // is erased whole and would enter the map under an empty name, which the count of directives
    // in the test would then reveal.
    part.erase(0, part.find_first_not_of(' '));
    // Just the first blank separates name from sources; later blanks stay in the value, as in
    // "'self' data:".
    const auto blank = part.find(' ');
    // A directive without sources gets an empty string. The insertion must succeed, because
    // browsers ignore a second directive of the same name and a repeat would have no effect on the
    // page.
    EXPECT_TRUE(out.emplace(part.substr(0, blank), blank == std::string::npos ? "" : part.substr(blank + 1)).second)
        << part;
  }
  return out;
}

// Compares the context built over the embedded assets with the package information, so that the
// product name and version given by the two cannot drift apart.
TEST(AppContext, Identity) {
  const fw::Context context = app_context_build(builtin_asset_index());
  EXPECT_EQ(context.product_name, "Plexa");
  EXPECT_EQ(context.version, "0.99.0");
  EXPECT_EQ(context.identifier, "plexa-app");
  // The program's icon at the standard 32 pixels, as RGBA.
  ASSERT_TRUE(context.default_window_icon);
  EXPECT_EQ(context.default_window_icon->width, 32u);
  EXPECT_EQ(context.default_window_icon->height, 32u);
  // Four bytes a pixel: 32 * 32 * 4 = 4096.
  EXPECT_EQ(context.default_window_icon->rgba.size(), 32u * 32u * 4u);
  ASSERT_TRUE(context.assets);
  EXPECT_TRUE(context.assets->get("/index.html"));

  const PackageInfo package = app_package_info();
  EXPECT_EQ(package.name, "Plexa");
  // The package carries a structured version and the context a string; their texts have to be
  // equal.
  EXPECT_EQ(package.version.to_string(), context.version);
  EXPECT_EQ(package.authors, "PLEXA LLC");
  // The length alone is pinned, so a reworded description of another length needs a new number
  // here.
  EXPECT_EQ(package.description.size(), 26u);
  EXPECT_EQ(package.short_name, "plexa");
}

TEST(AppContext, ServedPolicyHasTheTwelveDirectives) {
  const fw::Context context = app_context_build(builtin_asset_index());
  // style-src relies on 'unsafe-inline', which browsers ignore once a hash or nonce stands in the
  // same directive. Being exempt keeps both out of it.
  EXPECT_EQ(context.policy.csp_exempt, std::vector<std::string>{"style-src"});
  EXPECT_FALSE(context.policy.freeze_prototype);

  // One made-up hash and one made-up nonce are passed in, so their place in the finished header
  // can be recognised.
  const auto policy =
      parse_policy(fw::csp_header(context.policy, {"'sha256-AAAA'"}, {"'nonce-BBBB'"}));
  // The eleven directives whose sources do not depend on the page. script-src is checked on its
  // own further down.
  const std::map<std::string, std::string> expected_fixed = {
      {"base-uri", "'none'"},
      {"connect-src", "ipc: http://ipc.localhost"},
      {"default-src", "'self'"},
      {"font-src", "'self' data:"},
      {"form-action", "'none'"},
      {"frame-src", "'none'"},
      {"img-src", fmt::format("'self' data: http://plasset.localhost plasset: https://{}", trust::ddragon_host)},
      {"media-src", "'self' http://plasset.localhost plasset:"},
      {"object-src", "'none'"},
      {"style-src", "'self' 'unsafe-inline'"},
      {"worker-src", "'self' blob:"},
  };
  // Eleven fixed directives and script-src make twelve. The count catches a directive added to the
  // policy but not to the table, which the loop below would miss.
  EXPECT_EQ(policy.size(), 12u);
  for (const auto& [directive, sources] : expected_fixed) {
    ASSERT_TRUE(policy.contains(directive)) << directive;
    EXPECT_EQ(policy.at(directive), sources) << directive;
  }
  // script-src gets the page's hashes and the framework's nonces; style-src,
  // being exempt, gets nothing.
  ASSERT_TRUE(policy.contains("script-src"));
  // The hashes and nonces are added to the directive's own sources and do not replace them.
  EXPECT_TRUE(policy.at("script-src").starts_with("'self'"));
  EXPECT_NE(policy.at("script-src").find("'sha256-AAAA'"), std::string::npos);
}

TEST(AppContext, UpdaterSettings) {
  const fw::Context context = app_context_build(builtin_asset_index());
  ASSERT_EQ(context.plugins.size(), 1u);
  const Json& updater = context.plugins.at("updater");
  // The whole object is compared, so an additional setting fails the test just as a changed one
  // does. The outer parentheses keep the commas of the initializer from being read as macro
  // arguments.
  EXPECT_EQ(updater, (Json{
                         {"endpoints", {fmt::format("https://{}/releases/native/latest.json", trust::api_host)}},
                         {"pubkey", trust::updater_pubkey},
                         {"requireSignedVersion", true},
                         {"windows", {{"installMode", "passive"}}},
                     }));
  if (trust::is_test_build) {
    EXPECT_EQ(updater.at("pubkey").get<std::string>().size(), 152u);
  }
}

// The context's authority is the framework's first gate: a refused call
// never reaches the dispatcher, a granted one does.
TEST(AppContext, AuthorityGuardsTheDispatcher) {
  // Builds a headless application with the real invoke handler and the real context, so a call
  // passes the authority and the dispatcher in the same order as in the program.
  fw::AppBuilder builder;
  builder.invoke_handler(lib_invoke_handler);
  auto driver = fw::headless::Driver::create(std::move(builder), app_context_build(builtin_asset_index()));
  ASSERT_TRUE(driver) << driver.error();
  ASSERT_TRUE(driver->start());
  // The windows have to exist before the calls below, which are made in the name of their labels.
  for (const char* label : {"main", "overlay-build"}) {
    fw::WindowSettings settings;
    settings.label = label;
    ASSERT_TRUE(fw::create_window(driver->app(), settings));
  }
  using Kind = fw::headless::Answer::Kind;
  // A command outside the rights of the main window gives a rejection with the authority's text,
  // not an answer from the handler.
  auto refused = driver->invoke("main", "overlay_drag");
  EXPECT_EQ(refused.kind, Kind::rejection);
  EXPECT_EQ(refused.error, "Command overlay_drag not allowed by ACL");
  // The call carries a path argument, so the refusal cannot be mistaken for one about a missing
  // key.
  auto panel = driver->invoke("overlay-build", "lcu_get", Json{{"path", "/x"}});
  EXPECT_EQ(panel.error, "Command lcu_get not allowed by ACL");
  // Both windows may ask for the version. The answer shows that the call got through to the
  // handler.
  for (const char* label : {"main", "overlay-build"}) {
    auto granted = driver->invoke(label, "app_version");
    EXPECT_EQ(granted.kind, Kind::json) << label << ": " << granted.error;
    EXPECT_EQ(granted.json, "0.99.0") << label;
  }
  // The same window and command as in the granted call; only the origin differs, and that is
  // enough for a refusal.
  auto foreign = driver->invoke("main", "app_version", Json::object(), "https://example.com");
  EXPECT_EQ(foreign.error, "Command app_version not allowed by ACL");
}

// Resources given by the test: path -> bytes.
class Resources final : public fw::AssetSource {
 public:
  // The transparent comparator std::less<> allows a lookup by string_view without first building a
  // string.
  std::map<std::string, std::string, std::less<>> files;
  std::optional<std::string> get(std::string_view path) const override {
    auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  }
  // The listing and the hashes stay empty whatever files holds; a test controls this source
  // through get alone.
  std::vector<std::string> list() const override { return {}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

TEST(AppIcon, ReadsTheCarriedImageAtTheSizeAsked) {
  const AssetIndexSource builtin(builtin_asset_index());
  // Every edge must be met exactly, the odd 17 included: its image has 17 * 17 * 4 = 1156 bytes.
  for (const std::uint32_t edge : {16u, 17u, 32u, 300u}) {
    SCOPED_TRACE(edge);
    auto icon = app_icon(builtin, edge);
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->width, edge);
    EXPECT_EQ(icon->height, edge);
    ASSERT_EQ(icon->rgba.size(), std::size_t{edge} * edge * 4);
    // The size checks would also pass for a buffer of zeros, so at least one byte has to differ
    // from zero.
    EXPECT_TRUE(std::ranges::any_of(icon->rgba, [](std::uint8_t b) { return b != 0; })) << "not blank";
  }
  // A system that gives no size, or a negative one, gets the fallback.
  EXPECT_EQ(app_icon_edge(0, 32), 32u);
  EXPECT_EQ(app_icon_edge(-4, 32), 32u);
  // A positive size is used as it is, and the fallback plays no part.
  EXPECT_EQ(app_icon_edge(48, 32), 48u);

  // No icon among the resources, or one that does not read: none.
  Resources none;
  EXPECT_FALSE(app_icon(none, 32));
  Resources broken;
  // The bytes open with the PNG signature but no image follows, so a check of the signature alone
  // would not be enough to refuse them.
  broken.files["/icons/app/32.png"] = "\x89PNG\r\n\x1a\n not really";
  EXPECT_FALSE(app_icon(broken, 32));
}

}  // namespace
}  // namespace plexa
