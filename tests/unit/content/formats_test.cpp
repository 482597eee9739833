/*
 * Tests the building blocks of web bundles from the bottom up: versions, keys, signatures, paths
 * and JSON documents first, then whole manifests, and last the bundle folders on disk. Manifest
 * tests change a JSON value and sign the result again, so that the refusal comes from the content,
 * while signature tests leave the two out of step on purpose. Folder tests install a good bundle
 * in a temporary directory and then damage it one step at a time. Many of them compare the exact
 * error text, so they also fix which check comes first.
 */
#include "content/webbundle/formats.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "bundle_fixture.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

using test::BundleFiles;
using test::BundleSigner;

// Each part is a plain decimal number of at most six digits: 999999 is accepted and 1000000 is
// not. Signs, spaces and leading zeros are refused, so a version has a single spelling.
TEST(WebBundleVersion, ParsesOnlyThreeCanonicalParts) {
  struct Case {
    std::string_view text;
    bool ok;
  };
  for (const Case c : {Case{"1.2.3", true}, Case{"0.10.0", true}, Case{"0.0.0", true}, Case{"999999.0.1", true},
                       Case{"1.2", false}, Case{"1.2.3.4", false}, Case{"1.02.3", false}, Case{"1.2.3.", false},
                       Case{"v1.2.3", false}, Case{"1000000.0.0", false}, Case{"1..3", false}, Case{"", false},
                       Case{"1.2.+3", false}, Case{" 1.2.3", false}}) {
    EXPECT_EQ(webbundle_parse_version(c.text).has_value(), c.ok) << c.text;
  }
  // Compared as numbers. As text, "1.10.0" would sort before "1.9.9".
  EXPECT_LT(*webbundle_parse_version("1.9.9"), *webbundle_parse_version("1.10.0"));
  EXPECT_EQ(webbundle_parse_version("10.20.30")->text(), "10.20.30");
}

// Looser than a version: leading zeros are allowed, but a part has at most four digits, so
// "1.0001" reads as minor 1 and "12345.1" is refused.
TEST(WebBundleShellApi, ReadsMajorAndMinorWithLeadingZeros) {
  EXPECT_EQ(webbundle_parse_shell_api("01.1")->major, 1u);
  EXPECT_EQ(webbundle_parse_shell_api("1.0001")->minor, 1u);
  for (std::string_view bad : {"1", "1.", ".1", "1.1.1", "12345.1", "1.a", ""}) {
    EXPECT_FALSE(webbundle_parse_shell_api(bad)) << bad;
  }
}

TEST(WebBundleCompat, ApiMajorMustMatchAndMinorNotExceed) {
  const auto shell = test::shell_info();
  struct Case {
    std::string_view api;
    std::optional<std::string> min_shell;
    std::optional<std::string> refusal;
  };
  // The shell is 1.2.0 with API 1.1. API 1.0 fits because only the minor is lower, while 0.9 is
  // refused although it is older, since its major differs. A `min_shell` equal to the shell's own
  // version is enough.
  const Case cases[] = {
      {"1.0", std::nullopt, std::nullopt},
      {"1.1", "1.2.0", std::nullopt},
      {"1.2", std::nullopt, "built for shell API 1.2; this shell is 1.1"},
      {"0.9", std::nullopt, "built for shell API 0.9; this shell is 1.1"},
      {"2.0", std::nullopt, "built for shell API 2.0; this shell is 1.1"},
      {"1", std::nullopt, "shell API 1 is not MAJOR.MINOR"},
      {"1.1", "1.2", "minShell 1.2 is not x.y.z"},
      {"1.1", "1.2.1", "needs shell 1.2.1 or later; this shell is 1.2.0"},
  };
  // An empty result means the bundle fits; otherwise it holds the reason.
  for (const Case& c : cases) EXPECT_EQ(webbundle_check_compat(shell, c.api, c.min_shell), c.refusal) << c.api;
}

TEST(WebBundleKeys, IdMustBeTheFirstSixteenLowerCaseDigitsOfTheKeyHash) {
  const BundleSigner signer(7);
  EXPECT_TRUE(webbundle_parse_trusted_key(signer.id, signer.base64_key()));
  std::string upper = signer.id;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  // An id made of digits alone has no upper-case form, and then there would be nothing to refuse.
  if (upper != signer.id) {
    EXPECT_FALSE(webbundle_parse_trusted_key(upper, signer.base64_key()));
  }
  EXPECT_FALSE(webbundle_parse_trusted_key(signer.id + "0", signer.base64_key()));
  // The first 40 characters hold 30 bytes and "AAA=" adds two zero bytes. The text still decodes
  // to a 32-byte key, so it is the hash comparison that refuses it.
  EXPECT_FALSE(webbundle_parse_trusted_key(signer.id, signer.base64_key().substr(0, 40) + "AAA="));
  // Valid Base64, but only three bytes long.
  EXPECT_FALSE(webbundle_parse_trusted_key(signer.id, "AAAA"));
  // The Base64 text must match exactly; a trailing line break is not trimmed away.
  EXPECT_FALSE(webbundle_parse_trusted_key(signer.id, signer.base64_key() + "\n"));
}

TEST(WebBundleSigs, FirstEightAreTriedAndAllAreNamed) {
  const BundleSigner trusted(1);
  const BundleSigner foreign(2);
  const std::string text = "signed bytes";
  const std::vector keys = {trusted.trusted()};

  // An empty list has a message of its own, unlike a list in which nothing verifies.
  EXPECT_EQ(webbundle_verify_sigs(text, {}, keys).error(), "no signature");
  EXPECT_EQ(webbundle_verify_sigs(text, {{trusted.id, trusted.sig(text)}}, keys).value(), trusted.id);

  // Unknown keys are skipped without decoding; bad Base64 is skipped silently.
  std::vector<webbundle::Sig> sigs = {{foreign.id, "not base64!"}, {trusted.id, "%%%"}, {trusted.id, trusted.sig(text)}};
  // The foreign entry and the undecodable one do not end the search, so the third signature is
  // reached and the id of its key is returned.
  EXPECT_EQ(webbundle_verify_sigs(text, sigs, keys).value(), trusted.id);

  // Nine signatures whose only valid one is the ninth.
  std::vector<webbundle::Sig> nine(8, webbundle::Sig{foreign.id, foreign.sig(text)});
  // Valid and under a trusted key, but past the limit of eight tries, so the result is a refusal.
  nine.push_back({trusted.id, trusted.sig(text)});
  std::string names;
  for (const auto& sig : nine) names += (names.empty() ? "" : ", ") + sig.key;
  // The message lists all nine keys, the untried ninth included, and repeats a key as often as it
  // signed.
  EXPECT_EQ(webbundle_verify_sigs(text, nine, keys).error(),
            "no valid signature under a trusted key (signed by " + names + ")");

  // A signature over other bytes, and no trusted key at all.
  EXPECT_FALSE(webbundle_verify_sigs(text, {{trusted.id, trusted.sig("other")}}, keys));
  EXPECT_EQ(webbundle_verify_sigs(text, {{trusted.id, trusted.sig(text)}}, {}).error(),
            "no valid signature under a trusted key (signed by " + trusted.id + ")");
}

TEST(WebBundlePaths, Rule) {
  // The long path has 16 parts, the most allowed. The names "console.js" and "com10" only resemble
  // Windows device names and pass.
  for (std::string_view good : {"index.html", "assets/app-1.js", "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p", "console.js",
                                "com10", "a.b.c_d-e"}) {
    EXPECT_TRUE(webbundle_check_path(good)) << good;
  }
  // The first path has 17 parts. Device names are refused in either case and with any number of
  // extensions, because Windows treats "aux.js" as the device too. Empty parts, dot parts,
  // trailing dots, backslashes, colons and non-ASCII letters are refused as well.
  for (std::string_view bad : {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q", "/index.html", "index.html/", "assets//x.js",
                               "..", "a/./b", "file.", "name with space.js", "nul.txt", "CON", "aux.js",
                               "lpt1.tar.gz", "conin$", "a\\b", "c:x", "caf\xc3\xa9", ""}) {
    EXPECT_FALSE(webbundle_check_path(bad)) << bad;
  }
  // The length limit is 200 characters.
  EXPECT_TRUE(webbundle_check_path(std::string(200, 'a')));
  EXPECT_FALSE(webbundle_check_path(std::string(201, 'a')));
  EXPECT_EQ(webbundle_file_path("/b/1.0.0", "a/b.js").value(), std::filesystem::path("/b/1.0.0/files/a/b.js"));
  // The path rule is applied before joining, so a path that climbs out of the folder gives an
  // error and no path.
  EXPECT_EQ(webbundle_file_path("/b", "../x").error(), "../x: path refused");
}

TEST(WebBundleKilled, ComparesAsVersions) {
  EXPECT_TRUE(webbundle_is_killed({"1.4.0"}, "1.4.0"));
  EXPECT_FALSE(webbundle_is_killed({"1.4.0"}, "1.4.1"));
  EXPECT_FALSE(webbundle_is_killed({"nonsense"}, "1.4.0"));
  // Neither text parses as a version, and two such texts count as equal. The line above has only
  // one that does not parse, and the two differ.
  EXPECT_TRUE(webbundle_is_killed({"nonsense"}, "baked"));
  EXPECT_FALSE(webbundle_is_killed({}, "baked"));
}

TEST(WebBundleDocuments, StrictReading) {
  // A repeated key, a wrong type, trailing content and a too wide number
  // refuse the whole document, naming the key where there is one.
  EXPECT_EQ(webbundle_parse_sig_file(R"({"sigs":[],"sigs":[]})").error(), "duplicate key `sigs`");
  EXPECT_EQ(webbundle_parse_sig_file(R"({"sigs":[{"key":"a","sig":1}]})").error(),
            "invalid type for `sig`: expected a string");
  EXPECT_FALSE(webbundle_parse_sig_file(R"({"sigs":[]} x)"));
  // This is 2 to the power of 32, one more than 32 bits can hold. It is refused rather than cut
  // down to 0.
  EXPECT_EQ(webbundle_parse_feed(R"({"schema":4294967296,"channel":"release","seq":1})").error(),
            "invalid value for `schema`: out of range for a 32-bit unsigned integer");
  const auto entry = R"({"version":"1.3.0","shellApi":"1.1","manifestSha256":"x","rollout":256})";
  // 256 does not fit the 8-bit field, so reading fails. 101 does fit, and is left to the check for
  // well-formed entries further down.
  EXPECT_EQ(webbundle_parse_feed(std::string(R"({"schema":1,"channel":"release","seq":1,"bundles":[)") + entry + "]}")
                .error(),
            "invalid value for `rollout`: out of range for a 8-bit unsigned integer");
  // A null is not taken as an absent field: the wrong type is refused, while leaving `killed` out
  // gives an empty list.
  EXPECT_EQ(webbundle_parse_feed(R"({"schema":1,"channel":"release","seq":1,"killed":null})").error(),
            "invalid type for `killed`: expected an array");
  EXPECT_EQ(webbundle_parse_feed(R"({"schema":1,"channel":"release","seq":-1})").error(),
            "invalid value for `seq`: expected a non-negative integer");

  // An unknown field is ignored, and the lists and the pin may be missing.
  auto feed = webbundle_parse_feed(R"({"schema":1,"channel":"test","seq":7,"extra":true})");
  ASSERT_TRUE(feed);
  EXPECT_TRUE(feed->bundles.empty());
  EXPECT_TRUE(feed->killed.empty());
  EXPECT_FALSE(feed->pin);

  webbundle::FeedEntry good{"1.3.0", "1.1", std::nullopt, std::string(64, 'a'), 100};
  EXPECT_TRUE(webbundle_feed_entry_well_formed(good));
  // Goes through the three fields by pointer to member, breaking one at a time in a fresh copy.
  // "1.X" is wrong for each: neither a version, nor an API number, nor a hash.
  for (auto broken : {&webbundle::FeedEntry::version, &webbundle::FeedEntry::shell_api,
                      &webbundle::FeedEntry::manifest_sha256}) {
    auto entry_copy = good;
    entry_copy.*broken = "1.X";
    EXPECT_FALSE(webbundle_feed_entry_well_formed(entry_copy));
  }
  good.rollout = 101;
  EXPECT_FALSE(webbundle_feed_entry_well_formed(good));
  good.rollout = 100;
  // The right length, but upper-case digits are not accepted in a hash.
  good.manifest_sha256 = std::string(64, 'A');
  EXPECT_FALSE(webbundle_feed_entry_well_formed(good));
}

class ManifestValidation : public ::testing::Test {
 protected:
  BundleSigner signer{3};
  webbundle::ShellInfo shell = test::shell_info();
  BundleFiles files = {{"index.html", "<html>"}, {"assets/app.js", "run()"}};

  // Signs the text it is given, after any change, so the signature holds and the rules for the
  // content decide.
  std::expected<webbundle::Manifest, std::string> validate(const common::Json& manifest,
                                                           std::string_view expected = "1.3.0") {
    const std::string text = manifest.dump();
    return webbundle_validate_manifest(text, signer.sig_file(text), {signer.trusted()}, shell, expected);
  }
  common::Json manifest() { return test::manifest_value("1.3.0", files); }
};

TEST_F(ManifestValidation, RefusalsInOrder) {
  EXPECT_TRUE(validate(manifest()));

  // Changes one fresh manifest per call, so the cases stay independent. In the file list, index 0
  // is "assets/app.js" and index 1 is "index.html".
  auto with = [&](auto change) {
    common::Json value = manifest();
    change(value);
    auto result = validate(value);
    return result ? std::string("accepted") : result.error();
  };
  EXPECT_EQ(with([](auto& m) { m["schema"] = 2; }), "manifest schema 2 is not 1");
  EXPECT_EQ(with([](auto& m) { m["channel"] = "test"; }), "a test bundle; this shell reads the release channel");
  // The channel is judged before the version.
  EXPECT_EQ(with([](auto& m) { m["channel"] = "test"; m["version"] = "x"; }),
            "a test bundle; this shell reads the release channel");
  EXPECT_EQ(with([](auto& m) { m["version"] = "1.3"; }), "manifest version 1.3 is not x.y.z");
  // A proper version, but not the one asked for. This keeps a signed bundle from being accepted in
  // place of another version.
  EXPECT_EQ(with([](auto& m) { m["version"] = "1.2.4"; }), "manifest says 1.2.4, expected 1.3.0");
  EXPECT_EQ(with([](auto& m) { m["shellApi"] = "2.0"; }), "built for shell API 2.0; this shell is 1.1");
  EXPECT_EQ(with([](auto& m) { m["files"] = common::Json::array(); }), "0 files (1 to 4096 allowed)");
  EXPECT_EQ(with([](auto& m) { m["files"][0]["path"] = "a/../b"; }), "path a/../b is refused");
  EXPECT_EQ(with([](auto& m) { m["files"][0]["sha256"] = std::string(64, 'F'); }),
            "assets/app.js: sha256 is not 64 lowercase hex digits");
  // Paths are compared without regard to case when looking for duplicates, and the message names
  // the later of the two.
  EXPECT_EQ(with([](auto& m) { m["files"][1]["path"] = "Assets/App.js"; m["files"][0]["path"] = "assets/app.js"; }),
            "Assets/App.js is listed twice (Windows paths ignore case)");
  // The entry, in contrast, must match a listed path in its exact case.
  EXPECT_EQ(with([](auto& m) { m["entry"] = "Index.html"; }), "entry Index.html is not in the file list");
  EXPECT_EQ(with([](auto& m) { m["minShell"] = 5; }), "manifest: invalid type for `minShell`: expected a string");

  // The expected version is not a version text.
  EXPECT_EQ(validate(manifest(), "baked").error(), "manifest says 1.3.0, expected baked");
}

TEST_F(ManifestValidation, SignatureComesBeforeReading) {
  const std::string text = manifest().dump();
  std::string changed = text;
  // Flips one bit in the middle. The signature was made over the unchanged text, so the refusal
  // comes before any parsing.
  changed[changed.size() / 2] ^= 1;
  EXPECT_EQ(webbundle_validate_manifest(changed, signer.sig_file(text), {signer.trusted()}, shell, "1.3.0").error(),
            "manifest: no valid signature under a trusted key (signed by " + signer.id + ")");
  // Correctly signed, so it passes the signature check and fails at reading. Only the prefix is
  // compared, not the parser's own wording.
  EXPECT_EQ(webbundle_validate_manifest("not json", signer.sig_file("not json"), {signer.trusted()}, shell, "1.3.0")
                .error()
                .substr(0, 10),
            "manifest: ");
  EXPECT_EQ(webbundle_validate_manifest(text, R"({"sigs":[]})", {signer.trusted()}, shell, "1.3.0").error(),
            "manifest: no signature");
  // A signature file that cannot be read is reported under its own name, not as a fault of the
  // manifest.
  EXPECT_EQ(webbundle_validate_manifest(text, "{", {signer.trusted()}, shell, "1.3.0").error().substr(0, 14),
            "manifest.sig: ");
  // One byte over the limit. With no signature and no keys given, the size message shows that the
  // length is checked before either is looked at.
  const std::string huge(webbundle::manifest_cap_bytes + 1, ' ');
  EXPECT_EQ(webbundle_validate_manifest(huge, "", {}, shell, "1.3.0").error(), "manifest is 1048577 bytes, over 1048576");
}

TEST_F(ManifestValidation, CountAndSizeCapsAtTheirEdges) {
  common::Json value = manifest();
  value["files"] = common::Json::array();
  // Exactly the largest number of files allowed, each with its own name and no bytes.
  for (int i = 0; i < 4096; ++i) {
    value["files"].push_back({{"path", "f" + std::to_string(i)}, {"size", 0}, {"sha256", std::string(64, 'a')}});
  }
  value["entry"] = "f0";
  EXPECT_TRUE(validate(value));
  value["files"].push_back({{"path", "extra"}, {"size", 0}, {"sha256", std::string(64, 'a')}});
  EXPECT_EQ(validate(value).error(), "4097 files (1 to 4096 allowed)");

  value = manifest();
  // The two sizes add up to exactly the cap, which is still accepted; one byte more below is
  // refused.
  value["files"][0]["size"] = webbundle::max_total_bytes - 6;  // index.html keeps its 6 bytes
  EXPECT_TRUE(validate(value));
  value["files"][0]["size"] = webbundle::max_total_bytes - 5;
  EXPECT_EQ(validate(value).error(), "28443401 bytes, over the 28443400 byte cap");
  // Sizes whose sum passes 64 bits are summed without wrapping.
  value["files"][0]["size"] = UINT64_MAX;
  // Twice 18446744073709551615 gives the number in the message. A sum kept in 64 bits would have
  // wrapped to 18446744073709551614.
  value["files"][1]["size"] = UINT64_MAX;
  EXPECT_EQ(validate(value).error(), "36893488147419103230 bytes, over the 28443400 byte cap");
}

TEST(WebBundleChannel, OnlyTestInAnyCaseChoosesTheTestChannel) {
  test::TempDir dir;
  const auto file = dir.path() / "channel.txt";
  // The file does not exist yet, which selects the release channel.
  EXPECT_EQ(webbundle_read_channel(file), "release");
  struct Case {
    std::string_view content;
    std::string_view channel;
  };
  // White space around the word is trimmed, including the Unicode space in the fourth case, and
  // case is ignored. Anything else falls back to release, a stray invalid byte included.
  for (const Case c : {Case{" Test \n", "test"}, Case{"TEST", "test"}, Case{"test\r\n", "test"},
                       Case{"\xe2\x80\x83test", "test"}, Case{"testing", "release"}, Case{"tes t", "release"},
                       Case{"", "release"}, Case{"test\xff", "release"}}) {
    test::write_text(file, c.content);
    EXPECT_EQ(webbundle_read_channel(file), c.channel) << c.content;
  }
  std::filesystem::remove(file);
  // Opening a FIFO for reading normally waits for a writer, so a reader that did not guard against
  // this would hang here.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(webbundle_read_channel(file), "release");  // and does not block
}

class InstalledBundle : public ::testing::Test {
 protected:
  test::TempDir dir;
  BundleSigner signer{4};
  webbundle::ShellInfo shell = test::shell_info();
  BundleFiles files = {{"index.html", "<html>"}, {"assets/app.js", "run()"}};
  std::filesystem::path folder() const { return dir.path() / "1.3.0"; }
  void SetUp() override { test::install_bundle(dir.path(), "1.3.0", files, signer); }
  // The expected size and hash come from the contents in memory, not from the disk, so a later
  // change to the installed file shows up. A path not in `files` makes `at` throw.
  std::string read(std::string_view path) {
    const auto content = files.at(std::string(path));
    auto got = webbundle_read_verified(folder(), path, webbundle_sha256_hex(content), content.size());
    return got ? "ok:" + *got : got.error();
  }
};

TEST_F(InstalledBundle, SingleFileChecks) {
  EXPECT_EQ(read("index.html"), "ok:<html>");
  const auto target = folder() / "files/index.html";

  // One byte longer, so the size alone is enough to refuse it.
  test::write_text(target, "<html>!");
  EXPECT_EQ(read("index.html"), "index.html: 7 bytes on disk, the manifest says 6");
  // The same length with one letter changed, so only the hash can tell.
  test::write_text(target, "<htmL>");
  EXPECT_EQ(read("index.html"), "index.html: its bytes are not the signed ones");

  std::filesystem::remove(target);
  EXPECT_EQ(read("index.html"), "index.html: No such file or directory (os error 2)");
  // The link's target holds the right bytes, so the refusal can only be about the link itself.
  test::write_text(dir.path() / "elsewhere", "<html>");
  std::filesystem::create_symlink(dir.path() / "elsewhere", target);
  EXPECT_EQ(read("index.html"), "index.html: not a plain file");
  std::filesystem::remove(target);
  std::filesystem::create_directory(target);
  EXPECT_EQ(read("index.html"), "index.html: not a plain file");
  std::filesystem::remove(target);
  // As with the channel file, a blocking open would hang on this one.
  ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
  EXPECT_EQ(read("index.html"), "index.html: not a plain file");

  // A linked folder on the way is refused as well.
  std::filesystem::rename(folder() / "files/assets", dir.path() / "assets-real");
  // The file itself is plain and unchanged; only the folder above it has become a link. Checking
  // the last part of the path alone would miss this.
  std::filesystem::create_directory_symlink(dir.path() / "assets-real", folder() / "files/assets");
  EXPECT_EQ(read("assets/app.js"), "assets/app.js: not a plain file");
  EXPECT_EQ(webbundle_read_verified(folder(), "../x", std::string(64, 'a'), 1).error(), "../x: path refused");
}

// Older container runtimes' seccomp filters answer openat2 with EPERM.
void refuse_openat2() {
  // Loads the system call number and compares it with `openat2`. On a match the next statement
  // answers EPERM; otherwise one statement is skipped and the call is allowed.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  // The first call must precede the second: without it the kernel refuses a filter from an
  // unprivileged process. An installed filter cannot be removed again.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fputs("no seccomp filter\n", stderr);
    // Ends the child with a code the test does not expect, so a missing filter counts as a failure
    // and not as a pass without it.
    std::_Exit(2);
  }
}

TEST_F(InstalledBundle, WhereOpenat2IsRefusedTheSameChecksHold) {
  // The child makes three reads under the filter: a plain file, a file behind a linked folder, and
  // a file replaced by a link. It prints the results with bars between them, and the pattern must
  // match that whole text.
  test::write_text(dir.path() / "elsewhere", "<html>");
  std::filesystem::rename(folder() / "files/assets", dir.path() / "assets-real");
  std::filesystem::create_directory_symlink(dir.path() / "assets-real", folder() / "files/assets");
  // In a child process, which alone gets the filter.
  EXPECT_EXIT(
      {
        refuse_openat2();
        const std::string plain = read("index.html");
        const std::string behind_a_link = read("assets/app.js");
        std::filesystem::remove(folder() / "files/index.html");
        std::filesystem::create_symlink(dir.path() / "elsewhere", folder() / "files/index.html");
        const std::string a_link = read("index.html");
        std::fprintf(stderr, "%s|%s|%s", plain.c_str(), behind_a_link.c_str(), a_link.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "^ok:<html>\\|assets/app.js: not a plain file\\|index.html: not a plain file$");
}

TEST_F(InstalledBundle, WholeFolder) {
  const std::vector keys = {signer.trusted()};
  EXPECT_TRUE(webbundle_load_installed(folder(), keys, shell, "1.3.0"));
  EXPECT_EQ(webbundle_load_installed(folder(), keys, shell, "1.3.1").error(), "manifest says 1.3.0, expected 1.3.1");
  // The same five bytes in length as "run()", so loading the folder must hash the listed files and
  // not just compare their sizes.
  test::write_text(folder() / "files/assets/app.js", "run!)");
  EXPECT_EQ(webbundle_load_installed(folder(), keys, shell, "1.3.0").error(),
            "assets/app.js: its bytes are not the signed ones");
  // The script is still damaged at this point, yet the missing signature is what gets reported, so
  // the signature file is read before the contents are checked.
  std::filesystem::remove(folder() / "manifest.sig");
  EXPECT_EQ(webbundle_load_installed(folder(), keys, shell, "1.3.0").error(),
            "manifest.sig: No such file or directory (os error 2)");
}

// Only folders with a name the collector recognises are removed: a version outside the keep list,
// or a version behind ".incoming-" or ".old-". Here "1.2" and ".old-x" hold no full version and
// stay.
TEST(WebBundleGarbage, KeepsWhatIsListedAndEveryOtherName) {
  test::TempDir dir;
  // A folder moved aside while its version was replaced (where the file
  // system cannot exchange two folders) goes too, whatever its version.
  for (auto name : {"1.1.0", "1.2.0", "1.3.0", ".incoming-1.3.0", ".incoming-1.4.0", ".old-1.3.0", ".old-x", "notes",
                    "1.2"}) {
    std::filesystem::create_directories(dir.path() / name);
  }
  test::write_text(dir.path() / "channel.txt", "test");
  test::write_text(dir.path() / "state.json", "{}");
  // Named like an unlisted version, but not a folder, so it must survive.
  test::write_text(dir.path() / "1.5.0", "a file, not a folder");
  // The absent middle value is left out of the list instead of becoming an empty name.
  const auto keep = webbundle_keep_list("1.2.0", std::nullopt, "1.3.0");
  EXPECT_EQ(keep, (std::vector<std::string>{"1.2.0", "1.3.0"}));
  auto removed = webbundle_collect_garbage(dir.path(), keep);
  // Directory order is not fixed, so the names are sorted before the comparison.
  std::ranges::sort(removed);
  // The kept version 1.3.0 does not protect its own ".incoming-" and ".old-" folders.
  EXPECT_EQ(removed, (std::vector<std::string>{".incoming-1.3.0", ".incoming-1.4.0", ".old-1.3.0", "1.1.0"}));
  for (auto name : {"1.2.0", "1.3.0", ".old-x", "notes", "1.2", "channel.txt", "state.json", "1.5.0"}) {
    EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
  }
  // A missing parent folder means nothing to collect, not an error.
  EXPECT_TRUE(webbundle_collect_garbage(dir.path() / "missing", {}).empty());
}

}  // namespace
}  // namespace plexa
