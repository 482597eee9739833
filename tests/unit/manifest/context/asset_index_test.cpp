/*
 * Checks the asset index from both ends: the one embedded in the build against the front-end
 * sources, and ones made by running the generator over small folders. Expected contents come from
 * a separate walk of the folder and expected script hashes from command-line tools, so an error
 * shared by generator and reader would still show. The generated suite builds its folder and blob
 * once and its tests share them; a test that damages the blob works on a copy. Further tests cut
 * or corrupt single fields to see what is refused on loading and what on reading, and run the
 * generator on input it must reject.
 */
#include "manifest/context/asset_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.hpp"
#include "manifest/context/asset_index_format.hpp"
#include "temp_dir.hpp"

namespace plexa {
namespace {

namespace fs = std::filesystem;
using namespace std::string_view_literals;

// The generator is run as a program from the build tree, so it has to be built before these tests
// run.
const fs::path kGenerator = fs::path(PLEXA_BINARY_DIR) / "tools/asset_index_gen/asset_index_gen";

// Reads the raw bytes, without any translation of line ends. A file that cannot be opened reads as
// an empty string, so a missing file shows up in the comparison that follows and not here.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Creates the parent folders first, since opening a stream would not. The temporary stream is
// closed at the end of the statement, so a child process started afterwards sees the full
// contents.
void write_file(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The files a front-end folder should contribute, listed independently of
// the generator: every regular file but hidden ones and the top-level
// CMakeLists.txt, keyed by "/" + relative path.
std::map<std::string, std::string> expected_files(const fs::path& folder) {
  std::map<std::string, std::string> files;
  // The iterator is written out, and not hidden in a range loop, because skipping a folder needs a
  // call on the iterator itself.
  for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
    const fs::path relative = it->path().lexically_relative(folder);
    // Skipping a hidden folder's own entry would still let the walk go into it. Recursion is
    // therefore switched off as well, which leaves out /.cache/state.js although its own name has
    // no leading dot.
    if (it->path().filename().string().starts_with('.')) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // The comparison is with the relative path and not the file name, so nested/CMakeLists.txt is
    // kept.
    if (!it->is_regular_file() || relative == "CMakeLists.txt") continue;
    // generic_string gives forward slashes on every platform, as the keys of the index have.
    files["/" + relative.generic_string()] = read_file(it->path());
  }
  return files;
}

// "'sha256-<base64>'" of a file, computed by the openssl and base64 tools.
std::string tool_csp_hash(const fs::path& file) {
  test::TempDir out;
  // The word "sh" after the script becomes $0 and the file becomes $1, which is quoted so that
  // blanks in the path do no harm. The option -w0 keeps base64 from breaking the line or ending it
  // with a newline, so the output fits between the quotes unchanged.
  test::ChildProcess hash("/bin/sh",
                          {"-c", "openssl dgst -sha256 -binary \"$1\" | base64 -w0", "sh", file.string()}, {},
                          out.path());
  EXPECT_EQ(hash.wait(std::chrono::seconds(20)), 0) << hash.standard_error();
  return "'sha256-" + hash.standard_output() + "'";
}

// The expected hashes of the script files in a listing, for comparison with what the index
// answers.
std::vector<std::string> tool_script_hashes(const std::map<std::string, std::string>& files,
                                            const fs::path& folder) {
  std::vector<std::string> hashes;
  for (const auto& [path, bytes] : files) {
    // The leading slash is cut off because joining a folder with an absolute path would drop the
    // folder.
    if (path.ends_with(".js")) hashes.push_back(tool_csp_hash(folder / path.substr(1)));
  }
  // Sorted by the text of the hash and not by path. The index must give this same order, as the
  // lists are compared element by element.
  std::ranges::sort(hashes);
  return hashes;
}

// Copies the views into strings, so they can be compared with the lists made by the tools.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return {views.begin(), views.end()};
}

std::vector<std::string> iter_paths(const AssetIndex& index) {
  std::vector<std::string> paths;
  for (const AssetEntry& entry : index.asset_index_iter()) paths.emplace_back(entry.path);
  return paths;
}

// Checks the listing and then each lookup. Comparing the complete list of paths also catches
// entries the index has but the folder does not, which lookups alone would miss.
void expect_index_holds(const AssetIndex& index, const std::map<std::string, std::string>& files) {
  std::vector<std::string> want;
  for (const auto& [path, bytes] : files) want.push_back(path);
  EXPECT_EQ(iter_paths(index), want);  // std::map orders paths bytewise, as the slots are
  for (const auto& [path, bytes] : files) {
    const auto got = index.asset_index_get(path);
    ASSERT_TRUE(got.has_value()) << path;
    // Compares inside EXPECT_TRUE so that a failure prints the two sizes and not the whole
    // contents, which may be a megabyte of text or noise.
    EXPECT_TRUE(*got == bytes) << path << ": " << got->size() << " bytes instead of " << bytes.size();
  }
}

// ---------------------------------------------------------------------------
// The index embedded in this build, against frontend/ itself.

// What the build indexes, gathered into one folder: frontend/, the command
// list generated from the command table, as assets/commands.js, and the web
// API host of the build, as assets/api.js.
class BuiltinSources {
 public:
  // The folder is copied first, because copy_file needs assets/ to exist. Without an overwrite
  // option it throws when the target is already there, so frontend/ must not have its own
  // assets/commands.js or assets/api.js.
  BuiltinSources() {
    fs::copy(fs::path(PLEXA_SOURCE_DIR) / "frontend", dir_.path(), fs::copy_options::recursive);
    for (const char* generated : {"commands.js", "api.js"}) {
      fs::copy_file(fs::path(PLEXA_BINARY_DIR) / "generated/frontend" / generated, dir_.path() / "assets" / generated);
    }
  }
  const fs::path& path() const { return dir_.path(); }

 private:
  // Owns the gathered copy; the object has to stay alive as long as its path is in use.
  test::TempDir dir_;
};

TEST(BuiltinAssetIndex, HoldsEveryFrontendFileByteForByte) {
  const BuiltinSources frontend;
  expect_index_holds(builtin_asset_index(), expected_files(frontend.path()));
}

// A path needs its leading slash and its exact case, and the build file of the folder is not
// served at all.
TEST(BuiltinAssetIndex, FindsTheMainPageOnlyUnderItsExactPath) {
  const AssetIndex index = builtin_asset_index();
  const auto page = index.asset_index_get("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, read_file(fs::path(PLEXA_SOURCE_DIR) / "frontend/index.html"));
  EXPECT_FALSE(index.asset_index_get("index.html"));
  EXPECT_FALSE(index.asset_index_get("/INDEX.HTML"));
  EXPECT_FALSE(index.asset_index_get("/CMakeLists.txt"));
}

TEST(BuiltinAssetIndex, ScriptHashesAreThoseOfTheScriptFiles) {
  const BuiltinSources frontend;
  const AssetIndex index = builtin_asset_index();
  const auto want = tool_script_hashes(expected_files(frontend.path()), frontend.path());
  // A page that is not in the index still gets the hashes of the script files.
  EXPECT_EQ(strings(index.asset_index_csp_hashes("/no/such/page.html")), want);
  // Every path gets the script hashes first; only a page may add its own.
  for (const AssetEntry& entry : index.asset_index_iter()) {
    const auto hashes = strings(index.asset_index_csp_hashes(entry.path));
    // Must hold before the comparison below, which reads want.size() elements from hashes.
    ASSERT_GE(hashes.size(), want.size()) << entry.path;
    EXPECT_TRUE(std::equal(want.begin(), want.end(), hashes.begin())) << entry.path;
    // For anything but a page the script hashes are the whole list. A page may have more of them,
    // for its inline scripts.
    if (!entry.path.ends_with(".html")) {
      EXPECT_EQ(hashes.size(), want.size()) << entry.path;
    }
  }
}

// ---------------------------------------------------------------------------
// Indexes generated by the build tool over small fixture folders.

constexpr std::string_view kInlinePage = R"(<!doctype html>
<html><head>
<script type="module" src="/assets/app.js"></script>
<SCRIPT>console.log("one")</SCRIPT>
<!-- <script>commented()</script> -->
<script data-note='a > b' >let two = "</scrip" + "t>";</script >
<script src=x.js>ignored()</script>
<script
  SRC="y.js"></script>
<scripts>not a script</scripts>
<script data-src="z">three()</script>
<script>
</script></head><body></body></html>
)";
// The inline scripts of kInlinePage, in document order.
const std::vector<std::string> kInlineScripts = {"console.log(\"one\")", "let two = \"</scrip\" + \"t>\";",
                                                 "three()", "\n"};

// Noise that hardly compresses, for an entry with a long stored form. The fixed seed gives the
// same bytes on every run, so a failure can be repeated.
std::string random_bytes(std::size_t size) {
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string repeated_text(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "export const line = " + std::to_string(text.size() % 977) + ";\n";
  // Each line carries the length of the text so far modulo 977, so the first lines end in 0, 23
  // and 47. The text compresses well without being one line repeated. The last line is completed,
  // so the result may be a little longer than asked.
  return text;
}

// Holds the source folder, the generator's output and the blob for all tests of the suite. They
// are static because the generator runs once for the suite and not for each test; tests have to
// leave them unchanged.
class GeneratedAssetIndex : public ::testing::Test {
 protected:
  // Writes fourteen files, of which three must not be indexed, then runs the generator and loads
  // its blob.
  static void SetUpTestSuite() {
    source_ = new test::TempDir;
    build_ = new test::TempDir;
    const fs::path root = source_->path();
    // This page has an inline style and a script with a src, but no inline script. It must get no
    // hashes beyond those of the script files.
    write_file(root / "index.html",
               "<!doctype html><html><head><style>body{margin:0}</style>"
               "<script type=\"module\" src=\"/assets/app.js\"></script></head><body></body></html>\n");
    // The page with inline scripts in awkward spellings, used for the hashes that belong to one
    // page alone.
    write_file(root / "inline.html", kInlinePage);
    write_file(root / "assets/app.js", "import './z.js';\n");
    write_file(root / "assets/z.js", "export const z = 1;\n");
    // The name holds the UTF-8 bytes C3 BC, both above 0x7F, to test the order of paths. The dash
    // after them also ends the hexadecimal escape.
    write_file(root / "assets/\xC3\xBC-unicode.js", "export const u = '\xC3\xBC';\n");
    write_file(root / "nested/deeper/worker.js", "self.onmessage = () => {};\n");
    write_file(root / "assets/style.css", "body { color: red; }\n");
    write_file(root / "assets/noise.bin", random_bytes(200'000));
    write_file(root / "assets/long.txt", repeated_text(1'000'000));
    // An empty file is still an entry: a lookup must find it and give an empty string, not the
    // answer for a missing path.
    write_file(root / "empty.txt", "");
    write_file(root / "nested/CMakeLists.txt", "# an ordinary file below the top level\n");
    write_file(root / "CMakeLists.txt", "# the build's own file: not indexed\n");
    write_file(root / ".hidden", "not indexed\n");
    write_file(root / ".cache/state.js", "not indexed\n");

    // The arguments are the folder, the blob to write, the C++ source to write, and a path to
    // leave out, relative to the folder.
    test::ChildProcess gen(kGenerator.string(),
                           {root.string(), blob_path().string(), (build_->path() / "embed.cpp").string(),
                            "--exclude", "CMakeLists.txt"},
                           {}, build_->path());
    // The tests need a finished blob, so a failed run is reported here together with what the
    // generator printed.
    ASSERT_EQ(gen.wait(std::chrono::seconds(120)), 0) << gen.standard_error();
    const std::string blob = read_file(blob_path());
    blob_ = new std::vector<std::uint8_t>(blob.begin(), blob.end());
  }
  static void TearDownTestSuite() {
    delete blob_;
    delete build_;
    delete source_;
  }

  static fs::path blob_path() { return build_->path() / "index.bin"; }
  static const fs::path& root() { return source_->path(); }
  // Loads a fresh index from the shared blob on each call. The blob stays in place until the suite
  // is torn down, after the last test.
  static AssetIndex index() {
    auto index = AssetIndex::from_blob(*blob_);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be used
    // in a function that returns one.
    EXPECT_TRUE(index.has_value()) << index.error();
    return *index;
  }

  static test::TempDir* source_;
  static test::TempDir* build_;
  static std::vector<std::uint8_t>* blob_;
};
test::TempDir* GeneratedAssetIndex::source_ = nullptr;
test::TempDir* GeneratedAssetIndex::build_ = nullptr;
std::vector<std::uint8_t>* GeneratedAssetIndex::blob_ = nullptr;

TEST_F(GeneratedAssetIndex, HoldsEveryFileButHiddenOnesAndTheBuildFile) {
  const auto files = expected_files(root());
  // Fourteen files written, less the top-level CMakeLists.txt, .hidden and .cache/state.js. The
  // number guards against a mistake in expected_files itself, which the comparison with the index
  // could share.
  ASSERT_EQ(files.size(), 11u);
  ASSERT_TRUE(files.contains("/nested/CMakeLists.txt"));
  expect_index_holds(index(), files);
  // Stored compressed, every file, even an incompressible one.
  for (const AssetEntry& entry : index().asset_index_iter()) {
    // For the empty file this means that the stored form is not empty: it too is a compressed
    // stream.
    EXPECT_NE(std::string_view(reinterpret_cast<const char*>(entry.bytes.data()), entry.bytes.size()),
              files.at(std::string(entry.path)))
        << entry.path;
  }
  // A million bytes must shrink to less than a tenth, which shows real compression and not just a
  // different encoding.
  EXPECT_LT(index().find("/assets/long.txt")->bytes.size(), 100'000u);
}

TEST_F(GeneratedAssetIndex, LooksUpExactPathsOnly) {
  // this-> is needed because the new variable already hides the method of the same name in its own
  // initializer.
  const AssetIndex index = this->index();
  // Near misses on every side: a missing or doubled slash, another case, one character less or
  // more, folders, and paths that sort before the first or after the last entry. The sv suffix
  // keeps the zero byte in "/index.html\0", which a plain C string would lose.
  for (const std::string_view path : {"index.html"sv,
                                      "/INDEX.HTML"sv,
                                      "/index.htm"sv,
                                      "/index.html/"sv,
                                      "/index.html\0"sv,
                                      "/index.htmlx"sv,
                                      "//index.html"sv,
                                      ""sv,
                                      "/"sv,
                                      "/assets"sv,
                                      "/assets/"sv,
                                      "/assets/app.j"sv,
                                      "/assets/app.jsx"sv,
                                      "/assets/y.js"sv,
                                      "/assets/\xC3\xBC"sv,
                                      "/zzz"sv,
                                      "/\xFF"sv,
                                      "/CMakeLists.txt"sv,
                                      "/.hidden"sv,
                                      "/.cache/state.js"sv}) {
    // Both ways in are tried, the lookup of the entry and the reading of its contents.
    EXPECT_FALSE(index.find(path).has_value()) << path;
    EXPECT_FALSE(index.asset_index_get(path).has_value()) << path;
  }
  // Bytes above 0x7F sort after ASCII: generator and reader must agree.
  const auto unicode = index.find("/assets/\xC3\xBC-unicode.js");
  ASSERT_TRUE(unicode.has_value());
  EXPECT_EQ(unicode->path, "/assets/\xC3\xBC-unicode.js");
  // Distinguishes an empty file from a missing one: the optional has a value, and that value is an
  // empty string.
  EXPECT_EQ(index.asset_index_get("/empty.txt"), std::string());
}

TEST_F(GeneratedAssetIndex, ScriptHashesCoverTheScriptFilesOnly) {
  const AssetIndex index = this->index();
  const auto want = tool_script_hashes(expected_files(root()), root());
  // The four are app.js, z.js, the one with the non-ASCII name and worker.js. The hidden state.js
  // must not add a fifth.
  ASSERT_EQ(want.size(), 4u);
  // A page without inline scripts, a style sheet, a script and a page that does not exist all get
  // the same list.
  for (const std::string_view path :
       {"/index.html"sv, "/assets/style.css"sv, "/assets/app.js"sv, "/no/page.html"sv}) {
    EXPECT_EQ(strings(index.asset_index_csp_hashes(path)), want) << path;
  }
}

// The hashes of the inline scripts come after the sorted ones of the files and stay in document
// order, so the list is not sorted again. Scripts with a src, the commented-out one and the
// scripts element add nothing, while data-src does not count as src and the tag may be in
// capitals.
TEST_F(GeneratedAssetIndex, PageGetsTheHashesOfItsInlineScripts) {
  std::vector<std::string> want = tool_script_hashes(expected_files(root()), root());
  test::TempDir scratch;
  for (const std::string& script : kInlineScripts) {
    // The text is written exactly as it stands between the tags, since a browser hashes those
    // bytes. The last script is a single newline and still needs a hash.
    write_file(scratch.path() / "script", script);
    want.push_back(tool_csp_hash(scratch.path() / "script"));
  }
  EXPECT_EQ(strings(index().asset_index_csp_hashes("/inline.html")), want);
}

// The adapter for the framework must give the same list, contents and hashes as the index beneath
// it, and no value for an unknown path.
TEST_F(GeneratedAssetIndex, FrameworkSourceServesTheIndex) {
  const AssetIndexSource source(index());
  EXPECT_EQ(source.list(), iter_paths(index()));
  EXPECT_EQ(source.get("/assets/app.js"), "import './z.js';\n");
  EXPECT_FALSE(source.get("/missing.js"));
  EXPECT_EQ(source.csp_hashes("/inline.html"), strings(index().asset_index_csp_hashes("/inline.html")));
}

// Offset of the length field of the stored bytes of `path` in the blob.
std::size_t stored_length_field(const AssetIndex& index, std::string_view path) {
  // Searches slot by slot for the path, which has to be in the index, as the loop has no other
  // end.
  std::uint32_t slot = 0;
  while (index.entry(slot).path != path) ++slot;
  // A file record starts with the reference to its path, followed by the one to its stored bytes.
  // Each is an offset and then a length, so the length lies 4 bytes into the second reference.
  return asset_blob::kHeaderSize + slot * asset_blob::kFileRecordSize + asset_blob::kRefSize + 4;
}

// Overwrites four bytes with the lowest first, as the blob stores its numbers: 0x10000000 becomes
// 00 00 00 10. The blob keeps its size, and at + 3 must lie inside it.
void put_u32(std::vector<std::uint8_t>& blob, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) blob[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// A shortened length still points inside the blob, so loading succeeds and the damage shows up
// only on decompression. The lookup must then give no value, not the part that could be read.
TEST_F(GeneratedAssetIndex, CutShortEntryAnswersNothing) {
  // Streams larger and smaller than one 4096-byte input piece.
  for (const std::string_view path : {"/assets/noise.bin"sv, "/assets/long.txt"sv, "/assets/app.js"sv}) {
    const std::uint32_t stored = static_cast<std::uint32_t>(index().find(path)->bytes.size());
    // Cuts off one byte, one input piece and half, then leaves one byte and none. The subtraction
    // is unsigned and wraps for a short stream: 40 - 4096 gives 4294963240, which is larger than
    // 40, so 0 is used instead.
    for (const std::uint32_t cut :
         {stored - 1, stored - 4096 > stored ? 0u : stored - 4096, stored / 2, 1u, 0u}) {
      std::vector<std::uint8_t> doctored = *blob_;
      put_u32(doctored, stored_length_field(index(), path), cut);
      const auto cut_index = AssetIndex::from_blob(doctored);
      ASSERT_TRUE(cut_index.has_value()) << cut_index.error();
      EXPECT_FALSE(cut_index->asset_index_get(path).has_value())
          << path << " cut to " << cut << " of " << stored;
      // The other entries must stay readable, as the damage concerns one record.
      EXPECT_EQ(cut_index->asset_index_get("/assets/style.css"), "body { color: red; }\n");
    }
  }
}

// Each row damages one field of a good blob, and loading must refuse the result before any lookup
// could follow a wrong offset or count.
TEST_F(GeneratedAssetIndex, RejectsBlobsThatWouldReadOutOfBounds) {
  namespace blob = asset_blob;
  const std::size_t first_file = blob::kHeaderSize;
  const std::size_t second_file = first_file + blob::kFileRecordSize;
  // The counts follow the magic as 4-byte numbers, so count 3 starts 12 bytes after it.
  const auto header_count = [](int which) { return blob::kMagic.size() + 4 * which; };
  struct Case {
    const char* what;
    std::function<void(std::vector<std::uint8_t>&)> doctor;
  };
  const std::vector<Case> cases = {
      {"empty", [](auto& b) { b.clear(); }},
      {"cut inside the header", [](auto& b) { b.resize(blob::kHeaderSize - 1); }},
      {"wrong magic", [](auto& b) { b[0] = 'X'; }},
      {"file count beyond the blob", [&](auto& b) { put_u32(b, header_count(0), 0x10000000); }},
      {"page-hash count beyond the blob", [&](auto& b) { put_u32(b, header_count(3), 0xFFFFFFFF); }},
      {"path past the end", [&](auto& b) { put_u32(b, first_file, static_cast<std::uint32_t>(b.size())); }},
      {"bytes past the end", [&](auto& b) { put_u32(b, first_file + 12, 0xFFFFFFFF); }},
      {"paths out of order",
       [&](auto& b) {
         // Exchanges just the path references of the first two records. Each still points to a
         // valid path, so the order is the only thing wrong.
         std::swap_ranges(b.begin() + first_file, b.begin() + first_file + blob::kRefSize,
                          b.begin() + second_file);
       }},
      {"duplicate path",
       [&](auto& b) { std::copy_n(b.begin() + first_file, blob::kRefSize, b.begin() + second_file); }},
      {"page hashes beyond their table",
       [&](auto& b) {
         // A path without a page gets the script hashes alone, so the length of its list is the
         // number of entries in the script table.
         const std::size_t scripts = index().asset_index_csp_hashes("/no/page").size();
         // The page table comes after the header, the file records and the script references, so
         // its start is the sum of their sizes.
         const std::size_t pages =
             blob::kHeaderSize + index().size() * blob::kFileRecordSize + scripts * blob::kRefSize;
         put_u32(b, pages + blob::kRefSize + 4, 0xFFFF);  // the first page's number of hashes
       }},
  };
  // The untouched blob has to load, otherwise the rejections below would prove nothing.
  ASSERT_TRUE(AssetIndex::from_blob(*blob_).has_value());
  for (const Case& c : cases) {
    // A new copy for each row, so the damage does not add up and each rejection has a single
    // cause.
    std::vector<std::uint8_t> doctored = *blob_;
    c.doctor(doctored);
    EXPECT_FALSE(AssetIndex::from_blob(doctored).has_value()) << c.what;
  }
}

// A failed run must report status 1 and leave neither output file behind, so that a later build
// step cannot pick up a half-made index.
TEST(AssetIndexGenerator, FailsOnAMissingFolder) {
  test::TempDir out;
  test::ChildProcess gen(
      kGenerator.string(),
      {(out.path() / "absent").string(), (out.path() / "i.bin").string(), (out.path() / "i.cpp").string()},
      {}, out.path());
  EXPECT_EQ(gen.wait(std::chrono::seconds(20)), 1);
  EXPECT_FALSE(fs::exists(out.path() / "i.bin"));
  EXPECT_FALSE(fs::exists(out.path() / "i.cpp"));
}

TEST(AssetIndexGenerator, AddsFilesFromElsewhereButNeverAPathTwice) {
  test::TempDir src, out;
  write_file(src.path() / "assets/app.js", "export const app = 1;\n");
  write_file(out.path() / "made/list.js", "export const list = [];\n");
  // Runs the generator with one file added from outside the folder, given as the path in the
  // index, an equals sign and the file on disk. Returns the exit status, so the accepted and the
  // refused path share the same command.
  auto generate = [&](const std::string& add) {
    test::ChildProcess gen(kGenerator.string(),
                           {src.path().string(), (out.path() / "i.bin").string(), (out.path() / "i.cpp").string(),
                            "--add", add + "=" + (out.path() / "made/list.js").string()},
                           {}, out.path());
    return gen.wait(std::chrono::seconds(20));
  };
  ASSERT_EQ(generate("assets/list.js"), 0);
  const std::string blob = read_file(out.path() / "i.bin");
  const std::vector<std::uint8_t> bytes(blob.begin(), blob.end());
  const auto index = AssetIndex::from_blob(bytes);
  ASSERT_TRUE(index.has_value()) << index.error();
  // The added file takes its place in the order of paths and gets the leading slash like the
  // others.
  EXPECT_EQ(iter_paths(*index), (std::vector<std::string>{"/assets/app.js", "/assets/list.js"}));
  EXPECT_EQ(index->asset_index_get("/assets/list.js"), "export const list = [];\n");
  // The added script counts for the hashes as well: one for app.js and one for list.js.
  EXPECT_EQ(index->asset_index_csp_hashes("/x.html").size(), 2u);

  // The folder already has a file under this path, so the generator must refuse and not let one of
  // the two win.
  EXPECT_EQ(generate("assets/app.js"), 1);
}

}  // namespace
}  // namespace plexa
