/*
 * Exercises the image cache behind /icons/ paths from its pure parts up to whole requests. Content
 * sniffing, version ordering and choice, and the building of download addresses are checked as
 * plain functions with no application. The later tests build a headless host: one kills writers in
 * mid-write and reopens the cache, the other sends paths to the request handler with its state
 * filled by hand, so that answers come from the application's own images or from older version
 * folders.
 */
#include "content/plasset.hpp"

#include <gtest/gtest.h>

#include "page_host_app.hpp"
#include "bundle_fixture.hpp"
#include "file_text.hpp"
#include "killed_writer.hpp"

namespace plexa {
namespace {

using common::Json;

TEST(PlassetSniff, ByTheEndOfTheName) {
  EXPECT_TRUE(plasset_sniff("a.png", "\x89PNG\r\n"));
  EXPECT_FALSE(plasset_sniff("a.png", "\x89PN"));
  EXPECT_FALSE(plasset_sniff("a.png", "<html>"));
  EXPECT_TRUE(plasset_sniff("a.jpg", "\xff\xd8\xff\xe0"));
  EXPECT_FALSE(plasset_sniff("a.jpg", "\xff\xd8"));
  EXPECT_TRUE(plasset_sniff("a.svg", "<?xml?><SVG xmlns='x'/>"));
  EXPECT_FALSE(plasset_sniff("a.svg", "<!DOCTYPE HTML><svg>"));
  // The tag has to lie within the first 256 bytes: after 252 spaces the four characters "<svg" end
  // exactly at byte 256, after 253 they end one byte too late.
  EXPECT_FALSE(plasset_sniff("a.svg", std::string(253, ' ') + "<svg>"));
  EXPECT_TRUE(plasset_sniff("a.svg", std::string(252, ' ') + "<svg>"));
  EXPECT_FALSE(plasset_sniff("a.gif", "GIF89a"));
}

TEST(PlassetVersions, OrderChoiceAndWhatMayBecomeAPath) {
  std::vector<std::string> folders = {"9.1.1", "15.2.1", "15.10.1", "15.24", "15.24.1", "x"};
  // Parts compare as numbers, so 15.2.1 comes before 15.10.1, which a text sort would reverse. A
  // version that is the start of another, 15.24 against 15.24.1, comes first, and a name without
  // numbers sorts below the rest.
  std::ranges::sort(folders, plasset_version_order);
  EXPECT_EQ(folders, (std::vector<std::string>{"x", "9.1.1", "15.2.1", "15.10.1", "15.24", "15.24.1"}));

  // The list is newest first, and its first entry is the fallback. The two-part patch 15.24 finds
  // 15.24.1, while the three-part 15.24.1 and the bare 15 select nothing and get 15.25.1.
  const std::vector<std::string> list = {"15.25.1", "15.24.1", "15.23.1"};
  EXPECT_EQ(plasset_choose_version(list, "15.24"), "15.24.1");
  EXPECT_EQ(plasset_choose_version(list, "15.24.1"), "15.25.1");
  EXPECT_EQ(plasset_choose_version(list, "15"), "15.25.1");
  EXPECT_EQ(plasset_choose_version(list, std::nullopt), "15.25.1");
  EXPECT_FALSE(plasset_choose_version({}, std::nullopt));
  // A hostile version is never used: not first, not as a match.
  EXPECT_EQ(plasset_choose_version({"../../etc", "15.24.1"}, std::nullopt), "15.24.1");
  // With no usable entry the result is empty instead of a fallback. The name of 33 characters is
  // one over the limit, as the 32 accepted below show.
  EXPECT_FALSE(plasset_choose_version({"..", ".hidden", "a/b", std::string(33, '1'), "1..2", ""}, std::nullopt));
  EXPECT_TRUE(plasset_version_ok(std::string(32, '1')));
  EXPECT_TRUE(plasset_version_ok("lolpatch_7.20-a"));
}

TEST(PlassetDdragon, AddressesAndData) {
  // "Bad" has a numeric key and no image, so it is skipped and two spells remain. "Evil" is read
  // as key 6 in spite of its path; the refusal comes later, when an address is built from it.
  const Json summoner = Json::parse(
      R"({"data":{"SummonerFlash":{"key":"4","image":{"full":"SummonerFlash.png"}},"Bad":{"key":5},"Evil":{"key":"6","image":{"full":"../x?y"}}}})");
  // The style's own icon counts beside the runes in its slots, giving 8100 and 8112; the entry
  // whose id is a string is left out.
  const Json runes = Json::parse(
      R"([{"id":8100,"icon":"perk-images/Styles/7200_Domination.png","slots":[{"runes":[{"id":8112,"icon":"perk-images/Styles/Domination/Electrocute/Electrocute.png"},{"id":"x","icon":"y"}]}]}])");
  DdragonData data{"15.24.1",
                   std::make_shared<const std::map<std::string, std::string>>(plasset_read_summoner(summoner)),
                   std::make_shared<const std::map<std::string, std::string>>(plasset_read_runes(runes))};
  EXPECT_EQ(data.spells->size(), 2u);
  EXPECT_EQ(data.runes->size(), 2u);
  const std::string base = "https://dd";
  struct Case {
    std::string_view kind, name;
    std::optional<std::string> url;
  };
  // Champion, item and spell addresses carry the version, rune and splash addresses do not. A
  // splash needs a name of letters followed by _0, so another skin number, a hyphen or an empty
  // name gives no address. Rank images have no address here at all.
  const Case cases[] = {
      {"champion", "Ahri.png", "https://dd/cdn/15.24.1/img/champion/Ahri.png"},
      {"item", "1001.png", "https://dd/cdn/15.24.1/img/item/1001.png"},
      {"spell", "4.png", "https://dd/cdn/15.24.1/img/spell/SummonerFlash.png"},
      {"spell", "6.png", std::nullopt},
      {"rune", "8112.png", "https://dd/cdn/img/perk-images/Styles/Domination/Electrocute/Electrocute.png"},
      {"splash", "Ahri_0.jpg", "https://dd/cdn/img/champion/splash/Ahri_0.jpg"},
      {"splash", "Ahri_1.jpg", std::nullopt},
      {"splash", "Ah-ri_0.jpg", std::nullopt},
      {"splash", "_0.jpg", std::nullopt},
      {"rank", "Gold.png", std::nullopt},
      {"champion", "Ahri.svg", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(plasset_ddragon_url(base, c.kind, c.name, data), c.url) << c.name;
}

TEST(PlassetPatch, CommandTexts) {
  PlassetState state;
  EXPECT_EQ(assets_set_patch(state, "").error(), "assets_set_patch: \"\"");
  EXPECT_EQ(assets_set_patch(state, "15.x").error(), "assets_set_patch: \"15.x\"");
  EXPECT_EQ(assets_set_patch(state, "1.2.3.4.5.6.7.8.9").error(), "assets_set_patch: \"1.2.3.4.5.6.7.8.9\"");
  // The refused text is quoted back with its quote, backslash and line break escaped, which keeps
  // the error on one line.
  EXPECT_EQ(assets_set_patch(state, "a\"b\\\n").error(), "assets_set_patch: \"a\\\"b\\\\\\n\"");
  state.ddragon = DdragonData{"15.24.1", nullptr, nullptr};
  // Changing from no patch to 15.24 drops the loaded data, since it may belong to another version.
  // The null maps are enough because only the presence of the data is checked.
  ASSERT_TRUE(assets_set_patch(state, "15.24"));
  EXPECT_FALSE(state.ddragon);
  state.ddragon = DdragonData{"15.24.1", nullptr, nullptr};
  ASSERT_TRUE(assets_set_patch(state, "15.24"));
  EXPECT_TRUE(state.ddragon);  // the same patch keeps the data
}

TEST(PlassetCache, AWriterKilledAtAnyPointLeavesAWholeFileAndTheNextStartNoTemporary) {
  test::PageHostApp host;
  const auto local = host.dir.path() / "local";
  const auto icon = local / "plasset" / "icons" / "15.24.1" / "champion" / "Ahri.png";
  // Large images, so that kills land inside writes too.
  constexpr std::size_t kSize = 256 * 1024;
  test::kill_writers_then_reopen(
      12,
      [&](int round, int n) {
        // The record varies with round + n, so a file mixing two successive writes would not pass
        // as one whole record. _exit ends the process at once, without exit handlers or static
        // destructors.
        if (!plasset_write_cache_file(icon, test::one_letter_record(round + n, kSize))) ::_exit(2);
      },
      [&](int round, bool any_finished) {
        // This is the next start, and it has to come before the look for temporaries because it is
        // what clears them away.
        ASSERT_TRUE(plasset_state(host.app(), local));
        EXPECT_EQ(test::temporaries_in(local), std::vector<std::string>{}) << "round " << round;
        // A missing image is acceptable only while no writer has finished; once one has, its file
        // must survive later kills.
        if (!std::filesystem::exists(icon)) {
          EXPECT_FALSE(any_finished) << "a finished write was lost";
          return;
        }
        EXPECT_TRUE(test::whole_one_letter_record(test::read_file_text(icon), kSize)) << "round " << round;
      });
}

TEST(PlassetRequests, RefusedPathsAndOwnEmblems) {
  test::PageHostApp host;
  auto state = host.core->plasset;
  state->root = host.dir.path() / "plasset";
  // Posted work runs at once on the calling thread, so the answer is there when plasset_handle
  // returns. The `get` helper below depends on this: its callback writes to a local by reference.
  state->post = [](std::function<void()> work) { work(); };
  state->own_assets = [](std::string_view key) -> std::optional<std::string> {
    if (key == "/icons/rank/Gold.png" || key == "/icons/rune/5008.png") return std::string("\x89PNG own");
    if (key == "/icons/rank/Fake.png") return std::string("<html>");
    return std::nullopt;
  };
  // No version can be resolved without a client: Data Dragon kinds fall to
  // the (empty) older folders.
  state->ddragon = DdragonData{"15.24.1", nullptr, nullptr};
  auto get = [&](std::string path) {
    fw::SchemeResponse got;
    plasset_handle(host.app(), state, std::move(path), [&](fw::SchemeResponse response) { got = std::move(response); });
    return got;
  };
  // These names end in a bare 404 without headers. The last is 93 letters plus ".png", 97
  // characters, one more than the 96 of the request after the loop.
  for (std::string path : std::vector<std::string>{"/icons/item/.png", "/icons/item/a..b.png", "/icons/item/a%2Fb.png",
                           "/icons/champion/\xc3\xbf.png", "/icons/Champion/Ahri.png", "/icons/champion/Ahri.PNG",
                           "/icons/champion", "/media/other.mp4", "/icons/item/" + std::string(93, 'a') + ".png"}) {
    const auto response = get(path);
    EXPECT_EQ(response.status, 404) << path;
    EXPECT_TRUE(response.headers.empty());
  }
  EXPECT_EQ(get("/icons/item/" + std::string(92, 'a') + ".png").status, 404);  // accepted, then missing
  const auto own = get("/icons/rank/Gold.png");
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, "\x89PNG own");
  EXPECT_EQ(own.headers, (fw::Headers{{"Content-Type", "image/png"}, {"Cache-Control", "max-age=86400"}}));
  EXPECT_EQ(get("//icons/rune/5008.png").status, 200);
  // The application's own bytes are sniffed too: HTML under a .png name is not served.
  EXPECT_EQ(get("/icons/rank/Fake.png").status, 404);

  // Older version folders, newest first; an SVG carries its sandbox.
  test::write_text(state->root / "icons/9.1.1/rank/Old.svg", "<svg>9</svg>");
  test::write_text(state->root / "icons/15.2.1/rank/Old.svg", "<svg>15.2</svg>");
  // Numeric order makes this the newest folder; a text sort would pick 9.1.1.
  test::write_text(state->root / "icons/15.10.1/rank/Old.svg", "<svg>15.10</svg>");
  const auto svg = get("/icons/rank/Old.svg");
  EXPECT_EQ(svg.body, "<svg>15.10</svg>");
  EXPECT_EQ(svg.headers, (fw::Headers{{"Content-Type", "image/svg+xml"},
                                      {"Cache-Control", "max-age=86400"},
                                      {"Content-Security-Policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'"},
                                      {"X-Content-Type-Options", "nosniff"}}));

  // Repeated failures write at most 40 lines in all, across every key.
  auto icon_lines = [&] {
    std::size_t lines = 0;
    for (const auto& line : status_log_copy(host.core->status)) lines += line.find("[icons]") != std::string::npos;
    return lines;
  };
  // Failures above have already written lines, so the limit is measured as a difference.
  const std::size_t before = icon_lines();
  for (int i = 0; i < 100; ++i) get("/icons/item/.png");
  const std::size_t after = icon_lines();
  EXPECT_GT(after, before);
  EXPECT_LE(after - before, 40u);
  // The hundred repeats have used up what repeats may write, so of ten failures on a fresh key
  // only the first adds a line.
  for (int i = 0; i < 10; ++i) get("/icons/spell/.png");
  EXPECT_EQ(icon_lines(), after + 1);  // only the new key's first line
}

}  // namespace
}  // namespace plexa
