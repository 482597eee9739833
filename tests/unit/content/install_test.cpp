// Putting a downloaded bundle folder in place on file systems that refuse
// some or all of renameat2's flags (NFS, ecryptfs, 9p, many FUSE mounts).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <future>
#include <optional>
#include <string>

#include "bundle_fixture.hpp"
#include "file_text.hpp"
#include "temp_dir.hpp"
#include "content/webbundle/assets.hpp"
#include "content/webbundle/fetch.hpp"

namespace plexa {
namespace {

using namespace std::chrono_literals;

// How a file system answers the two flags; a supported one does what the
// kernel does.
struct FlagSupport {
  const char* name;
  int noreplace;  // 0: supported, else the errno
  int exchange;
};

int rename_as(const FlagSupport& support, const std::filesystem::path& from, const std::filesystem::path& to,
              unsigned flags) {
  if (flags == RENAME_NOREPLACE && support.noreplace != 0) return support.noreplace;
  if (flags == RENAME_EXCHANGE && support.exchange != 0) return support.exchange;
  return webbundle_system_rename()(from, to, flags);
}

struct NoPages final : fw::AssetSource {
  std::optional<std::string> get(std::string_view) const override { return std::nullopt; }
  std::vector<std::string> list() const override { return {}; }
  std::vector<std::string> csp_hashes(std::string_view) const override { return {}; }
};

class InstallFolder : public ::testing::TestWithParam<FlagSupport> {
 protected:
  void SetUp() override {
    provider->set_failure_hook([this](const std::string&, const std::string& error) { failures.push_back(error); });
  }

  // `.incoming-{version}` holding `page` as its index.html.
  void incoming(const std::string& version, const std::string& page) {
    test::install_bundle(bundles, ".incoming-" + version, {{"index.html", page}}, signer);
  }
  // `{version}` installed and served by the asset source.
  void served(const std::string& version, const std::string& page) {
    test::install_bundle(bundles, version, {{"index.html", page}}, signer);
    provider->install_table(webbundle_build_table(
        version, bundles / version, {{"index.html", page.size(), webbundle_sha256_hex(page)}}));
  }
  // Puts `.incoming-1.3.0` in the place of `1.3.0`.
  std::string install(const webbundle::FolderRename& rename) {
    auto done = webbundle_install_folder(bundles / ".incoming-1.3.0", bundles / "1.3.0", "1.3.0", rename, *provider);
    return done ? "installed" : done.error();
  }
  std::vector<std::string> names() {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(bundles)) found.push_back(entry.path().filename());
    std::ranges::sort(found);
    return found;
  }

  test::TempDir dir;
  std::filesystem::path bundles = dir.path() / "web-bundles";
  test::BundleSigner signer{3};
  std::shared_ptr<webbundle::WebBundleProvider> provider =
      std::make_shared<webbundle::WebBundleProvider>(std::make_shared<NoPages>());
  std::vector<std::string> failures;
};

TEST_P(InstallFolder, AFirstInstallNeedsNoFlag) {
  incoming("1.3.0", "new");
  const auto rename = [support = GetParam()](const auto& from, const auto& to, unsigned flags) {
    return rename_as(support, from, to, flags);
  };
  EXPECT_EQ(install(rename), "installed");
  EXPECT_EQ(names(), std::vector<std::string>{"1.3.0"});
  EXPECT_EQ(test::read_file_text(bundles / "1.3.0/files/index.html"), "new");
}

TEST_P(InstallFolder, AServedFolderIsReplacedWithoutAGapOrALeftover) {
  served("1.3.0", "page");
  incoming("1.3.0", "page");
  test::write_text(bundles / ".incoming-1.3.0/from-the-download", "");
  // A page file asked for while the old folder is out of its place (where
  // the file system cannot exchange) is served once the swap is done.
  std::optional<std::future<std::optional<std::string>>> reader;
  const auto rename = [&, support = GetParam()](const std::filesystem::path& from, const std::filesystem::path& to,
                                                unsigned flags) {
    const int answer = rename_as(support, from, to, flags);
    if (answer == 0 && from == bundles / "1.3.0" && !reader) {
      reader = std::async(std::launch::async, [&] { return webbundle::BundleAssets(provider).get("/index.html"); });
      reader->wait_for(2s);
    }
    return answer;
  };
  EXPECT_EQ(install(rename), "installed");
  EXPECT_EQ(names(), std::vector<std::string>{"1.3.0"});
  EXPECT_TRUE(std::filesystem::exists(bundles / "1.3.0/from-the-download"));
  if (reader) {
    EXPECT_EQ(reader->get(), std::optional<std::string>("page"));
  }
  EXPECT_EQ(failures, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(FileSystems, InstallFolder,
                         ::testing::Values(FlagSupport{"AllFlags", 0, 0}, FlagSupport{"NoFlags", EINVAL, EINVAL},
                                           FlagSupport{"FlagsUnknown", ENOSYS, ENOSYS},
                                           FlagSupport{"ExchangeOnly", EINVAL, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace plexa
