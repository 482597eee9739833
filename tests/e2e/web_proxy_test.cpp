// The desktop's proxy setting in the real program: read once by plexa, for
// its own calls and its web views alike, through the CONNECT proxy double.
// Every host name the program's process tree looks up is written down by a
// preloaded recorder, so no network and no resolver double is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "connect_proxy_process.hpp"
#include "file_text.hpp"
#include "plexa_home.hpp"
#include "web_double_process.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;

class WebProxyE2e : public test::PlexaHome {};

// A setting whose address reads two ways (an unescaped '/', '?' or '#'
// before an '@') is refused whole: the web views reach nothing, nowhere in
// the process tree's standard error or the status log is a byte of its user
// part written, and no host taken from it is looked up. A good one carries
// the ad page through the proxy with its user name and password, and the
// program's own calls with it: no web process reads the setting itself, and
// the ad page's host is never looked up, nor reached around the proxy.
TEST_F(WebProxyE2e, TheWebViewsTakeTheProxyPlexaReadAndASettingInDoubtReachesNothing) {
  std::string site = test::read_file_text(test::test_trust_dir / "site-host");
  while (!site.empty() && std::isspace(static_cast<unsigned char>(site.back()))) site.pop_back();
  test::WebDoubleProcess ads(home() / "ads", fs::path(PLEXA_SOURCE_DIR) / "tools" / "ad_page_double", "web-site");
  ASSERT_TRUE(ads.started());
  test::WebDoubleProcess api(home() / "api");
  ASSERT_TRUE(api.started());
  const std::string authorization = "Basic " + common::base64_encode("pxuser:pa ss");
  test::ConnectProxyProcess proxy(home() / "proxy", {{"127.0.0.1:443", api.port()}, {site + ":443", ads.port()}},
                                  authorization);
  ASSERT_TRUE(proxy.started());
  struct Form {
    std::string name;
    std::string setting;
    // Never written anywhere.
    std::vector<std::string> user_part;
    // Never looked up.
    std::vector<std::string> hosts;
    bool through = false;
  };
  const std::vector<Form> forms{
      {"slash", "http://bob:se/cret@127.0.0.1:9", {"se/cret", "bob:se"}, {"bob"}},
      {"question-mark", "http://bo?b:p#w@127.0.0.1:9", {"bo?b", "p#w"}, {"bo"}},
      {"after-the-path", "http://proxy.lan:3128/#x@evil.example:8080", {"3128/#x", "evil.example"},
       {"evil.example", "proxy.lan"}},
      {"credentials", "http://pxuser:pa ss@127.0.0.1:" + std::to_string(proxy.port()), {"pxuser", "pa ss", "pa%20ss"},
       {}, true},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.name);
    fs::remove(log_path());
    const fs::path lookups = home() / ("lookups-" + form.name);
    auto environment = env();
    environment["http_proxy"] = form.setting;
    environment["LD_PRELOAD"] = PLEXA_LOOKUP_RECORDER;
    environment["PLEXA_TEST_LOOKUPS"] = lookups.string();
    fs::create_directories(home() / form.name);
    test::ChildProcess program(PLEXA_BIN, {}, environment, home() / form.name);
    ASSERT_TRUE(program.started());
    const std::string outcome = form.through ? "[ads] page loaded: " : "[ads] page did not load: ";
    EXPECT_TRUE(test::eventually([&] { return log().find(outcome) != std::string::npos; }))
        << log() << program.standard_error();
    // The program's own calls (those of its start) take the same proxy.
    const std::string own = "[app] web proxy for https://127.0.0.1:443: " + proxy.url() + "\n";
    if (form.through) {
      EXPECT_TRUE(test::eventually([&] { return log().find(own) != std::string::npos; })) << log();
    }
    auto quitter = launch({"--quit"}, "quit-" + form.name);
    EXPECT_EQ(quitter->wait(), 0) << quitter->standard_error();
    EXPECT_EQ(program.wait(), 0) << program.standard_error();

    const std::string all = log();
    if (form.through) {
      // The ad page came through the proxy, which it let pass only with the
      // setting's user name and password.
      const auto connects = proxy.connects();
      const auto authorizations = proxy.authorizations();
      bool signed_in = false;
      for (std::size_t i = 0; i < connects.size(); ++i) {
        signed_in = signed_in || (connects[i] == site + ":443" && authorizations[i] == authorization);
      }
      EXPECT_TRUE(signed_in) << all;
    } else {
      EXPECT_EQ(proxy.connects(), std::vector<std::string>{}) << all;
      EXPECT_NE(all.find("[app] the web views reach nothing: the desktop's proxy cannot be used: its address does "
                         "not parse (not shown: it holds a user name or password)\n"),
                std::string::npos)
          << all;
      EXPECT_EQ(all.find("[ads] page loaded: "), std::string::npos) << all;
    }
    const std::string written = program.standard_error() + all;
    for (const std::string& part : form.user_part) EXPECT_EQ(written.find(part), std::string::npos) << written;
    std::vector<std::string> looked_up;
    std::istringstream names(test::read_file_text(lookups));
    for (std::string name; std::getline(names, name);) looked_up.push_back(name);
    for (const std::string& host : form.hosts) EXPECT_EQ(std::ranges::count(looked_up, host), 0) << host;
    EXPECT_EQ(std::ranges::count(looked_up, site), 0) << "the ad page went around the proxy";
  }
}

}  // namespace
}  // namespace plexa
