#include <sys/stat.h>
#include <sys/wait.h>
#include <zip.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "child_process.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/json.hpp"
#include "env_guard.hpp"
#include "framework/updater.hpp"
#include "temp_dir.hpp"

namespace plexa::fw {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

const std::string& double_bytes() {
  static const std::string bytes = read_all(PLEXA_INSTALLER_DOUBLE);
  return bytes;
}

struct ZipEntry {
  std::string name;
  std::string content;
  bool directory = false;
  bool symlink = false;
};

std::string make_zip(const fs::path& dir, const std::vector<ZipEntry>& entries) {
  const fs::path path = dir / "archive.zip";
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  for (const ZipEntry& entry : entries) {
    if (entry.directory) {
      zip_dir_add(archive, entry.name.c_str(), 0);
      continue;
    }
    zip_source_t* source = zip_source_buffer(archive, entry.content.data(), entry.content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, 0);
    if (entry.symlink) zip_file_set_external_attributes(archive, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777) << 16);
  }
  zip_close(archive);
  return read_all(path);
}

TEST(UpdaterInstaller, ArgumentsOfBothPaths) {
  EXPECT_EQ(updater_installer_args(false, {"--x"}), (std::vector<std::string>{"/P", "/UPDATE", "--pl-updated"}));
  EXPECT_EQ(updater_installer_args(true, {"--a", "b c"}),
            (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--a", "b c", "--pl-updated"}));
}

TEST(UpdaterInstaller, RunsExactlyTheVerifiedBytesFromAPrivateFolder) {
  test::TempDir dir;
  const fs::path record = dir.path() / "record.json";
  test::EnvGuard env;
  env.set("PLEXA_INSTALLER_DOUBLE_RECORD", record.string());

  auto staged = updater_stage(dir.path() / "local", double_bytes());
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(fs::status(staged->folder).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(staged->folder.filename().string().starts_with(updater_folder_prefix));
  auto pid = updater_spawn(*staged, {"/P", "/UPDATE", "--pl-updated", "a b;$(x)"});
  ASSERT_TRUE(pid) << pid.error();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  auto seen = common::json_parse(read_all(record)).value();
  EXPECT_EQ(seen["args"], (common::Json{"/P", "/UPDATE", "--pl-updated", "a b;$(x)"}));
  EXPECT_EQ(seen["sha256"], common::hex_encode(common::sha256(double_bytes())));
  EXPECT_EQ(seen["folderMode"], "700");
  int status = 0;
  ::waitpid(*pid, &status, 0);
}

TEST(UpdaterInstaller, AZipGivesItsOneRegularFileByContent) {
  test::TempDir dir;
  const fs::path record = dir.path() / "record.json";
  test::EnvGuard env;
  env.set("PLEXA_INSTALLER_DOUBLE_RECORD", record.string());
  // The entry's name tries to leave the folder: it is never used.
  auto staged = updater_stage(dir.path() / "local", make_zip(dir.path(), {{"../../evil/setup", double_bytes()}}));
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(fs::directory_iterator(staged->folder)->path().filename(), updater_installer_name);
  EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  auto pid = updater_spawn(*staged, {"/P"});
  ASSERT_TRUE(pid);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(record); }));
  EXPECT_EQ(common::json_parse(read_all(record)).value()["sha256"],
            common::hex_encode(common::sha256(double_bytes())));
  ::waitpid(*pid, nullptr, 0);
}

TEST(UpdaterInstaller, RefusesOtherKindsAndOtherArchives) {
  test::TempDir dir;
  const std::string zip_refusal = "the update's ZIP archive must hold exactly one program";
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
  };
  const Case cases[] = {
      {"script", "#!/bin/sh\necho hi\n", "the update is not a program this system runs"},
      {"windows program", "MZ\x90\x00", "the update is not a program this system runs"},
      {"empty", "", "the update is not a program this system runs"},
      {"two files", make_zip(dir.path(), {{"a", double_bytes()}, {"b", double_bytes()}}), zip_refusal},
      // An end-of-archive record alone (libzip writes no empty archive).
      {"empty archive", std::string("PK\x05\x06", 4) + std::string(18, '\0'), zip_refusal},
      {"a folder", make_zip(dir.path(), {{"setup/", "", true}}), zip_refusal},
      {"a link", make_zip(dir.path(), {{"setup", "/bin/sh", false, true}}), zip_refusal},
      {"a script inside", make_zip(dir.path(), {{"setup", "#!/bin/sh\n"}}),
       "the update is not a program this system runs"},
      {"damaged", "PK\x03\x04garbage", ""},
  };
  for (const Case& c : cases) {
    auto staged = updater_stage(dir.path() / "local", c.bytes);
    ASSERT_FALSE(staged) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(staged.error(), c.error) << c.name;
    }
  }
  // Nothing was written for a refused update.
  EXPECT_FALSE(fs::exists(dir.path() / "local") && !fs::is_empty(dir.path() / "local"));
}

TEST(UpdaterInstaller, TheNextStartRemovesStaleFolders) {
  test::TempDir dir;
  auto staged = updater_stage(dir.path(), double_bytes());
  ASSERT_TRUE(staged);
  fs::create_directory(dir.path() / "plasset");
  updater_remove_stale(dir.path());
  EXPECT_FALSE(fs::exists(staged->folder));
  EXPECT_TRUE(fs::exists(dir.path() / "plasset"));
}

}  // namespace
}  // namespace plexa::fw
