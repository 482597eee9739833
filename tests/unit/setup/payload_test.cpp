// The payload trailer and the setup manifest: what is accepted and what is
// refused, as tables.
#include "payload/payload.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"

#include "temp_dir.hpp"

namespace plexa::setup {
namespace {

namespace fs = std::filesystem;

// Checks how a setup file is taken apart from its end. The file holds the program, the payload,
// the manifest and a 24-byte trailer that gives the two lengths and a magic. The first test feeds
// trailer bytes and a file size straight to payload_layout, the second writes real files and reads
// them back, and the third tries manifest texts on manifest_parse. A refusal shows as an empty
// result.
std::string trailer(std::uint64_t payload, std::uint64_t manifest, std::string_view magic = kSetupMagic) {
  return payload_trailer_bytes(payload, manifest, magic);
}

TEST(PayloadTrailer, ValidOnlyWithRoomForAProgramAndNoOverflow) {
  // The file size is given apart from the bytes, so sizes near the 64-bit limit can be tried
  // without a file.
  struct Case {
    const char* label;
    std::string bytes;
    std::uint64_t file_size;
    std::optional<PayloadLayout> layout;
  };
  const std::uint64_t max = UINT64_MAX;
  // Offsets are counted back from the end: 1000 - 24 - 100 = 876 for the manifest, 876 - 500 = 376
  // for the payload, which is also the program's size. With 625 bytes one is left for the program,
  // with 624 none. In the overflow rows max + 2 wraps to 1, and max - 30 + 10 + 24 wraps to 3.
  // Both would seem to fit if the sums were not guarded.
  const std::vector<Case> cases = {
      {"valid", trailer(500, 100), 1000, PayloadLayout{376, 500, 876, 100}},
      {"one byte of program", trailer(500, 100), 625, PayloadLayout{1, 500, 501, 100}},
      {"no byte of program", trailer(500, 100), 624, std::nullopt},
      {"file of exactly 24 bytes", trailer(1, 1), 24, std::nullopt},
      {"shorter than a trailer", trailer(1, 1), 23, std::nullopt},
      {"payload 0", trailer(0, 100), 1000, std::nullopt},
      {"manifest 0", trailer(500, 0), 1000, std::nullopt},
      {"sum overflows", trailer(max, 2), 1000, std::nullopt},
      {"sum + 24 overflows", trailer(max - 30, 10), max, std::nullopt},
      {"wrong magic", trailer(500, 100, "PLSETUP2"), 1000, std::nullopt},
      {"other magic", trailer(500, 100, "PLCLASS1"), 1000, std::nullopt},
      {"cut trailer", trailer(500, 100).substr(0, 23), 1000, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(payload_layout(c.bytes, c.file_size, kSetupMagic), c.layout) << c.label;
}

// The values stand in the same order as in the array form of the manifest, ending with
// size_is_estimate.
Manifest sample_manifest() {
  return {"Plexa", "1.2.3", "plexa-app", "PLEXA LLC", "plexa", 1024, "Plexa-installer", std::string(64, 'a'), false};
}

TEST(PayloadTrailer, ReadsTheManifestOfAFileAndRefusesOversizedOnesUnread) {
  test::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& manifest, std::uint64_t payload_len,
                         std::uint64_t manifest_len) {
    // The stream is closed at the end of this statement, so the file is complete when its path is
    // returned.
    std::ofstream(dir.path() / name, std::ios::binary)
        << "program" << std::string(payload_len, 'p') << manifest << trailer(payload_len, manifest_len);
    return dir.path() / name;
  };
  const std::string text = manifest_write(sample_manifest());
  auto read = read_payload_trailer(write("good", text, 10, text.size()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->manifest, sample_manifest());
  // "program" is 7 bytes long, so the payload starts at 7.
  EXPECT_EQ(read->offset, 7u);
  // The trailer counts the extra brace, so the layout is right and only the parsing fails.
  EXPECT_EQ(read->length, 10u);
  // A manifest that does not parse makes the file a bare program.
  EXPECT_FALSE(read_payload_trailer(write("bad", "{" + text, 10, text.size() + 1)));
  // Above the cap the manifest is not read (a length beyond the file is
  // not even tried).
  const std::string big(kManifestMaxBytes + 1, ' ');
  EXPECT_FALSE(read_payload_section(write("big", big, 10, big.size()), kSetupMagic));
  // White space after the object is allowed, so padding brings a good manifest to exactly the cap,
  // which is still accepted.
  const std::string at_cap = text + std::string(kManifestMaxBytes - text.size(), ' ');
  EXPECT_TRUE(read_payload_trailer(write("cap", at_cap, 10, at_cap.size())));
  EXPECT_FALSE(read_payload_trailer(dir.path() / "missing"));
  // A cut download: its trailer is gone.
  fs::resize_file(dir.path() / "good", fs::file_size(dir.path() / "good") - 5);
  EXPECT_FALSE(read_payload_trailer(dir.path() / "good"));
}

TEST(Manifest, AcceptsTheObjectAndArrayFormsAndRefusesTheRest) {
  const std::string digest(64, 'a');
  // Left without its closing brace so that a case can add keys. The digest comes last: cutting 65
  // characters removes its 64 digits and the quote.
  const std::string full = R"({"product":"Plexa","version":"1.2.3","identifier":"plexa-app","publisher":"PLEXA LLC",)"
                           R"("exe":"plexa","app_bytes":1024,"setup_name":"Plexa-installer","sha256":")" +
                           digest + "\"";
  struct Case {
    std::string label;
    std::string text;
    bool ok;
  };
  std::vector<Case> cases = {
      {"object", full + "}", true},
      {"extra key", full + R"(,"channel":["beta"]})", true},
      {"estimate", full + R"(,"size_is_estimate":true})", true},
      {"upper-case digest (refused later)", full.substr(0, full.size() - 65) + std::string(64, 'A') + "\"}", true},
      {"array of nine", R"(["Plexa","1.2.3","plexa-app","PLEXA LLC","plexa",1024,"Plexa-installer",")" + digest + R"(",true])", true},
      {"array of eight", R"(["Plexa","1.2.3","plexa-app","PLEXA LLC","plexa",1024,"Plexa-installer",")" + digest + R"("])", true},
      {"array of seven", R"(["Plexa","1.2.3","plexa-app","PLEXA LLC","plexa",1024,"Plexa-installer"])", false},
      {"array of ten", R"(["Plexa","1.2.3","plexa-app","PLEXA LLC","plexa",1024,"Plexa-installer",")" + digest + R"(",true,1])", false},
      {"duplicate", full + R"(,"version":"2.0.0"})", false},
      {"trailing bytes", full + "} x", false},
      {"trailing white space", full + "} \n", true},
      {"app_bytes negative", full + R"(,"app_bytes":-1})", false},
      {"app_bytes as text", R"({"product":"Plexa","version":"1","identifier":"i","publisher":"p","exe":"e","app_bytes":"1","setup_name":"s","sha256":"x"})", false},
      {"app_bytes fraction", R"({"product":"Plexa","version":"1","identifier":"i","publisher":"p","exe":"e","app_bytes":1.5,"setup_name":"s","sha256":"x"})", false},
      {"estimate not a bool", full + R"(,"size_is_estimate":1})", false},
      {"not an object", "\"Plexa\"", false},
  };
  // Every key but size_is_estimate is required.
  for (const char* key : {"product", "version", "identifier", "publisher", "exe", "app_bytes", "setup_name", "sha256"}) {
    auto json = common::json_parse(full + "}").value();
    json.erase(key);
    cases.push_back({std::string("missing ") + key, common::json_write(json), false});
  }
  // These go into JSON source, so the escapes are undone twice: the fifth becomes a, one
  // backslash, b, and the last has a real line break. None may be accepted as a name.
  for (const char* hostile : {"..", ".", "", "a/b", "a\\\\b", "x\\ny"}) {
    for (const char* key : {"product", "identifier", "publisher", "exe", "setup_name"}) {
      auto json = common::json_parse(full + "}").value();
      json[key] = common::json_parse(std::string("\"") + hostile + "\"").value();
      cases.push_back({std::string(key) + " = " + hostile, common::json_write(json), false});
    }
  }
  for (const Case& c : cases) EXPECT_EQ(manifest_parse(c.text).has_value(), c.ok) << c.label;
  // Left out, the flag reads as false.
  EXPECT_FALSE(manifest_parse(full + "}")->size_is_estimate);
  EXPECT_EQ(manifest_parse(manifest_write(sample_manifest())), sample_manifest());
}

}  // namespace
}  // namespace plexa::setup
