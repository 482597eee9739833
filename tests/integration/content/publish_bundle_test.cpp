// scripts/publish-bundle publishes only what the program accepts: a bundle
// or feed that every PC would refuse is never signed or written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "command_output.hpp"
#include "doubles.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"
#include "content/webbundle/formats.hpp"

namespace plexa::test {
namespace {

namespace fs = std::filesystem;

// Each test gets a temp folder of its own, with `pages` as the script's input and `out` as its
// output. Nothing here creates `out`, so finding it after a run means the script wrote something.
class PublishBundle : public ::testing::Test {
 protected:
  void SetUp() override { page("index.html", "<html></html>"); }

  // Binary mode keeps the content byte for byte. The stream is a temporary, closed at the end of
  // its statement, so the file is complete before the script reads it.
  void page(const std::string& path, const std::string& content) {
    fs::create_directories((pages / path).parent_path());
    std::ofstream(pages / path, std::ios::binary) << content;
  }
  // The script's output and its exit status, as "...\nexit N".
  std::string publish(const std::string& version, const std::string& options = "") {
    // stderr joins stdout so that refusals can be searched in the same text. The options stand
    // unquoted so the shell splits them into separate arguments, while paths and version are
    // quoted.
    return command_output(fmt::format("python3 '{}/scripts/publish-bundle' --trust '{}' {} '{}' '{}' '{}' 2>&1; "
                                      "echo exit $?",
                                      PLEXA_SOURCE_DIR, test_trust_dir.string(), options, pages.string(),
                                      out.string(), version));
  }
  fs::path base() const { return out / "releases/bundle"; }

  // Declared before `pages` and `out`, which are initialised from it in this order.
  TempDir dir;
  fs::path pages = dir.path() / "pages";
  fs::path out = dir.path() / "publish";
};

TEST_F(PublishBundle, WhatItPublishesTheProgramAccepts) {
  page("assets/app.js", "run()");
  ASSERT_TRUE(publish("1.3.0", "--rollout 0").ends_with("exit 0"));
  // The cuts to 16 and 44 characters drop whatever follows the id and the key in their files, such
  // as a line end. 44 base64 characters carry 32 bytes.
  const auto key = webbundle_parse_trusted_key(read_file_text(test_trust_dir / "bundle-release.id").substr(0, 16),
                                               read_file_text(test_trust_dir / "bundle-release.b64").substr(0, 44));
  ASSERT_TRUE(key);
  const auto manifest = webbundle_validate_manifest(read_file_text(base() / "1.3.0/manifest.json"),
                                                    read_file_text(base() / "1.3.0/manifest.sig"),
                                                    std::vector<webbundle::TrustedKey>{*key},
                                                    webbundle::ShellInfo{"release", {1, 2, 0}, 1, 1}, "1.3.0");
  ASSERT_TRUE(manifest) << manifest.error();
  // index.html, assets/app.js and the assets/bundle-version.js that the script adds.
  EXPECT_EQ(manifest->files.size(), 3u);
}

TEST_F(PublishBundle, RefusesWhatEveryPcWouldRefuseAndWritesNothing) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> pages;
    std::string version;
    std::string options;
    std::string said;
  };
  // `pages` come on top of index.html. "too deep" has 17 segments, one over the limit. In "too
  // large", big.bin alone meets the cap exactly, and the 13 bytes of index.html already push the
  // total over it.
  const std::vector<Case> cases = {
      {"rollout over 100", {}, "1.3.0", "--rollout 101", "rollout 101 is not 0 to 100"},
      {"negative rollout", {}, "1.3.0", "--rollout -1", "rollout -1 is not 0 to 100"},
      {"version", {}, "1.02.3", "", "feed entry 1.02.3: the version is not x.y.z"},
      {"shell API", {}, "1.3.0", "--shell-api 1", "shell API 1 is not MAJOR.MINOR"},
      {"minShell", {}, "1.3.0", "--min-shell 1.2", "minShell 1.2 is not x.y.z"},
      {"pin", {}, "1.3.0", "--pin Baked", "pin Baked is neither a version nor \"baked\""},
      {"entry", {}, "1.3.0", "--entry Index.html", "entry Index.html is not in the file list"},
      {"reserved name", {{"aux.js", ""}}, "1.3.0", "", "path aux.js names a reserved Windows device"},
      {"space", {{"a b.js", ""}}, "1.3.0", "", "path a b.js holds a byte other than"},
      {"dot at the end", {{"file.", ""}}, "1.3.0", "", "path file. has an empty"},
      {"case twins", {{"App.js", ""}, {"app.js", ""}}, "1.3.0", "", "app.js is listed twice with App.js"},
      {"too deep", {{"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", ""}}, "1.3.0", "", "has more than 16 segments"},
      {"too large", {{"big.bin", std::string(webbundle::max_total_bytes, 'x')}}, "1.3.0", "",
       fmt::format("over the {} byte cap", webbundle::max_total_bytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a clean start, an earlier case's bad page would be refused in place of this case's
    // own fault. index.html is written again because SetUp ran only once for the whole table.
    fs::remove_all(pages);
    fs::remove_all(out);
    page("index.html", "<html></html>");
    for (const auto& [path, content] : c.pages) page(path, content);
    const std::string said = publish(c.version, c.options);
    EXPECT_NE(said.find(c.said), std::string::npos) << said;
    EXPECT_TRUE(said.ends_with("exit 1")) << said;
    EXPECT_FALSE(fs::exists(out)) << said;
  }
}

// The loop starts at 1 because SetUp already wrote index.html: 4095 + 1 pages, and the script's
// own file makes the bundle one too many.
TEST_F(PublishBundle, RefusesMoreFilesThanABundleMayHave) {
  // With assets/bundle-version.js, 4096 pages make 4097 files.
  for (int i = 1; i < 4096; ++i) page(fmt::format("p/{}.js", i), "");
  const std::string said = publish("1.3.0");
  EXPECT_NE(said.find("4097 files (1 to 4096 allowed)"), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace plexa::test
