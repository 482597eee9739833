// Every verdict is compared with the reference `minisign` tool's on the same
// files: keys and signatures are made by the tool, then altered.
#include "common/minisign.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/encoding.hpp"
#include "minisign_tool.hpp"
#include "temp_dir.hpp"

namespace plexa::common {
namespace {

namespace fs = std::filesystem;

// Binary mode writes line ends exactly as given, which the CRLF case relies on.
void write_text(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// std::system returns a wait status, not the exit code. A command that did not exit normally gives
// -1, which no exit code can equal.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Quotes for the shell, so spaces are kept; the path itself must not contain a single quote.
std::string quoted(const fs::path& path) { return "'" + path.string() + "'"; }

// Two key pairs and a signed file, made by the tool once for the suite.
class MinisignFixtures : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. dir_ has to be set first, since sign() reads
  // it. The tests share these files, so a test that alters one writes the result under a new name.
  static void SetUpTestSuite() {
    dir_ = new test::TempDir();
    const fs::path& d = dir_->path();
    ASSERT_TRUE(test::make_minisign_key_pair(d, "a"));
    ASSERT_TRUE(test::make_minisign_key_pair(d, "b"));
    write_text(d / "data", "the installer's bytes\n");
    sign("data", "a.key", "prehashed.sig", "timestamp:1\tfile:data\tversion:1.2.3", false);
    sign("data", "a.key", "legacy.sig", "timestamp:1\tfile:data\tversion:1.2.3", true);
    // A sound signature by the other key, for the cases where key and signature do not belong
    // together.
    sign("data", "b.key", "other-key.sig", "version:1.2.3", false);
  }
  static void TearDownTestSuite() { delete dir_; }

  static void sign(const std::string& data, const std::string& key, const std::string& sig,
                   const std::string& comment, bool legacy) {
    const fs::path& d = dir_->path();
    // -l asks the tool for the legacy form; without it the signature is prehashed. -t sets the
    // trusted comment, whose tabs reach the tool unchanged within the single quotes.
    ASSERT_EQ(run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s " + quoted(d / key) + " -m " +
                  quoted(d / data) + " -x " + quoted(d / sig) + " -t '" + comment + "' >/dev/null"),
              0);
  }

  static const fs::path& dir() { return dir_->path(); }

  // The tool's verdict on `sig` for `data` under `pub`.
  static bool tool_accepts(const std::string& data, const std::string& sig, const std::string& pub) {
    // Only exit status 0 counts as accepted; any other outcome, including a tool that cannot be
    // started, counts as refused.
    return run("minisign -V -q -p " + quoted(dir() / pub) + " -m " + quoted(dir() / data) + " -x " +
               quoted(dir() / sig) + " >/dev/null 2>&1") == 0;
  }

  // Ours, and the trusted comment or the error.
  static std::expected<std::string, std::string> ours(const std::string& data, const std::string& sig,
                                                      const std::string& pub) {
    // Stops at the first error, so minisign_verify only sees a key and a signature that both
    // parsed.
    auto key = minisign_public_key_parse(test::read_file_text(dir() / pub));
    if (!key) return std::unexpected(key.error());
    auto parsed = minisign_signature_parse(test::read_file_text(dir() / sig));
    if (!parsed) return std::unexpected(parsed.error());
    return minisign_verify(*key, *parsed, test::read_file_text(dir() / data));
  }

  // Shared by all tests of the suite: created in its set-up and deleted in its tear-down.
  static test::TempDir* dir_;
};
test::TempDir* MinisignFixtures::dir_ = nullptr;

// Rewrites one line of a signature file (0-based) into a new file.
void alter_line(const fs::path& from, const fs::path& to, std::size_t index,
                const std::function<std::string(std::string)>& change) {
  std::istringstream in(test::read_file_text(from));
  std::string out, line;
  for (std::size_t i = 0; std::getline(in, line); ++i) out += (i == index ? change(line) : line) + "\n";
  write_text(to, out);
}

// The signature line decoded, changed and encoded again.
std::function<std::string(std::string)> alter_signature_bytes(const std::function<void(Bytes&)>& change) {
  // Captured by value, so the returned function does not depend on how long the argument lives.
  return [change](std::string line) {
    Bytes bytes = base64_decode(line).value();
    change(bytes);
    return base64_encode(bytes);
  };
}

// Each alteration breaks one thing. The decoded signature line holds two algorithm bytes, eight
// bytes of key id and then the signature, which is why the changes hit bytes 1, 2 and 20. The
// global signature line has no such header.
TEST_F(MinisignFixtures, VerdictsMatchTheReferenceTool) {
  const fs::path& d = dir();
  write_text(d / "tampered", "the installer's bytes?\n");
  // The signature over the data still holds here; only the global signature covers the trusted
  // comment.
  alter_line(d / "prehashed.sig", d / "comment-changed.sig", 2,
             [](std::string line) { return line.replace(line.find("1.2.3"), 5, "9.9.9"); });
  alter_line(d / "prehashed.sig", d / "global-changed.sig", 3, alter_signature_bytes([](Bytes& b) { b[5] ^= 1; }));
  alter_line(d / "prehashed.sig", d / "signature-changed.sig", 1,
             alter_signature_bytes([](Bytes& b) { b[20] ^= 1; }));
  // The signature does not cover the key id, so only comparing the id with the key's can refuse
  // this file.
  alter_line(d / "prehashed.sig", d / "key-id-changed.sig", 1, alter_signature_bytes([](Bytes& b) { b[2] ^= 1; }));
  alter_line(d / "prehashed.sig", d / "unknown-algorithm.sig", 1,
             alter_signature_bytes([](Bytes& b) { b[1] = 'x'; }));
  // A prehashed signature relabelled legacy, and the other way round.
  alter_line(d / "prehashed.sig", d / "relabelled-legacy.sig", 1,
             alter_signature_bytes([](Bytes& b) { b[1] = 'd'; }));
  alter_line(d / "legacy.sig", d / "relabelled-prehashed.sig", 1,
             alter_signature_bytes([](Bytes& b) { b[1] = 'D'; }));
  alter_line(d / "prehashed.sig", d / "no-untrusted-prefix.sig", 0, [](std::string) { return "comment: x"; });
  // Cuts the word `trusted ` and leaves a line starting with `comment: `.
  alter_line(d / "prehashed.sig", d / "no-trusted-prefix.sig", 2,
             [](std::string line) { return line.substr(std::string("trusted ").size()); });
  {
    std::string text = test::read_file_text(d / "prehashed.sig");
    // Drops the last line. The search starts before the final newline, finds the one ending the
    // line above, and + 1 keeps it: "a\nb\n" becomes "a\n".
    write_text(d / "truncated.sig", text.substr(0, text.rfind('\n', text.size() - 2) + 1));
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    write_text(d / "crlf.sig", crlf);
    write_text(d / "no-final-newline.sig", text.substr(0, text.size() - 1));
  }

  struct Case {
    const char* data;
    const char* sig;
    const char* pub;
  };
  const Case cases[] = {
      {"data", "prehashed.sig", "a.pub"},          {"data", "legacy.sig", "a.pub"},
      {"tampered", "prehashed.sig", "a.pub"},      {"tampered", "legacy.sig", "a.pub"},
      {"data", "other-key.sig", "a.pub"},          {"data", "prehashed.sig", "b.pub"},
      {"data", "comment-changed.sig", "a.pub"},    {"data", "global-changed.sig", "a.pub"},
      {"data", "signature-changed.sig", "a.pub"},  {"data", "key-id-changed.sig", "a.pub"},
      {"data", "unknown-algorithm.sig", "a.pub"},  {"data", "relabelled-legacy.sig", "a.pub"},
      {"data", "relabelled-prehashed.sig", "a.pub"}, {"data", "no-untrusted-prefix.sig", "a.pub"},
      {"data", "no-trusted-prefix.sig", "a.pub"},  {"data", "truncated.sig", "a.pub"},
      {"data", "crlf.sig", "a.pub"},               {"data", "no-final-newline.sig", "a.pub"},
  };
  int accepted = 0;
  for (const Case& c : cases) {
    const auto verdict = ours(c.data, c.sig, c.pub);
    EXPECT_EQ(verdict.has_value(), tool_accepts(c.data, c.sig, c.pub))
        << c.data << " " << c.sig << " " << c.pub << ": " << (verdict ? *verdict : verdict.error());
    accepted += verdict.has_value();
  }
  // Agreement alone would also hold if both sides refused everything, so the number accepted is
  // fixed as well.
  EXPECT_EQ(accepted, 4);  // both good signatures, and their CRLF and unterminated forms
}

TEST_F(MinisignFixtures, AnswersTheTrustedCommentOnlyOnceEverySignatureHolds) {
  EXPECT_EQ(ours("data", "prehashed.sig", "a.pub"), "timestamp:1\tfile:data\tversion:1.2.3");
  EXPECT_EQ(ours("data", "legacy.sig", "a.pub"), "timestamp:1\tfile:data\tversion:1.2.3");
  // Both forms verify to the same comment, so the parsed algorithm is checked separately to show
  // that the two files really differ.
  EXPECT_EQ(minisign_signature_parse(test::read_file_text(dir() / "legacy.sig"))->algorithm, MinisignAlgorithm::legacy);
  EXPECT_EQ(minisign_signature_parse(test::read_file_text(dir() / "prehashed.sig"))->algorithm, MinisignAlgorithm::prehashed);
  // The signature is valid under key b; the refusal names the key id and not a failed signature.
  EXPECT_TRUE(ours("data", "other-key.sig", "a.pub").error().starts_with("the signature's key id "));
}

TEST_F(MinisignFixtures, ReadsTheKeyFromTheBase64OfItsFile) {
  const std::string file = test::read_file_text(dir() / "a.pub");
  const std::string embedded = base64_encode(file);
  // Base64 turns three bytes into four characters, so 152 characters stand for a key file of 112
  // to 114 bytes.
  EXPECT_EQ(embedded.size(), 152u);
  auto from_base64 = minisign_public_key_from_base64(embedded);
  auto from_file = minisign_public_key_parse(file);
  ASSERT_TRUE(from_base64 && from_file);
  EXPECT_EQ(from_base64->key, from_file->key);
  EXPECT_EQ(from_base64->key_id, from_file->key_id);
  EXPECT_EQ(minisign_public_key_from_base64("").error(), "no public key");
  EXPECT_FALSE(minisign_public_key_from_base64("not base64!"));
  // The outer base64 is sound, but the key line inside decodes to three bytes, too few for a key.
  EXPECT_FALSE(minisign_public_key_from_base64(base64_encode("untrusted comment: x\nAAAA\n")));
}

TEST(MinisignSignatureFile, RefusesOversizeAndNulBytes) {
  // One byte over the limit.
  EXPECT_FALSE(minisign_signature_parse(std::string(minisign_signature_file_max + 1, 'a')));
  // 21 counts the 19 characters of the prefix, the NUL and the newline; without it the string
  // would end before the NUL.
  EXPECT_FALSE(minisign_signature_parse(std::string("untrusted comment: \0\n", 21)));
  EXPECT_FALSE(minisign_signature_parse(""));
}

}  // namespace
}  // namespace plexa::common
