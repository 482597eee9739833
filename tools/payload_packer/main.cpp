// Builds the two shipped programs from bare ones:
//
//   payload_packer classic --program <bare classic installer> --out <file>
//       --product P --version V --publisher P --exe plexa
//       --file <name in the install folder>=<path>[:<octal mode>] ...
//   payload_packer setup --program <bare pl-setup> --payload <classic installer>
//       --out <file> --product P --version V --identifier I --publisher P
//       --exe plexa --setup-name N --app-bytes-of <program file> [--size-is-estimate]
//
// Each output is program + payload + manifest + trailer, written under a
// temporary name beside the target, flushed and renamed into place, mode 0755.
#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"
#include "payload/payload.hpp"

namespace fs = std::filesystem;
using namespace plexa;

namespace {

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "payload_packer: %s\n", text.c_str());
  std::exit(1);
}

// Collects the output in a temporary file and puts it at the target only in finish(). The calls
// must follow the file's layout, since bytes are only ever added at the end. The digest covers
// just the bytes passed with `hashed` set.
class Output {
 public:
  explicit Output(fs::path target) : target_(std::move(target)) {
    // The temporary file sits in the target's own folder because rename() cannot cross file
    // systems. For out/tool the template is out/.tool.pack-XXXXXX, and mkostemp overwrites the X's
    // in `temp_`, which from then on holds the real name.
    temp_ = (target_.parent_path() / fmt::format(".{}.pack-XXXXXX", target_.filename().string())).string();
    fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
    if (fd_ < 0) fail(target_.string() + ": " + common::os_error_text(errno));
    digest_.reset(EVP_MD_CTX_new());
    if (!digest_ || EVP_DigestInit_ex(digest_.get(), EVP_sha256(), nullptr) != 1) fail("no SHA-256");
  }
  ~Output() {
    // finish() sets `fd_` to -1 after closing, so a completed file is neither closed twice nor
    // unlinked here.
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temp_.c_str());
    }
  }
  void write(std::string_view bytes, bool hashed) {
    // Hashing comes before the loop because the loop consumes `bytes` down to nothing.
    if (hashed) EVP_DigestUpdate(digest_.get(), bytes.data(), bytes.size());
    // write() may take fewer bytes than offered, so the part taken is dropped and the rest offered
    // again; a call interrupted by a signal is simply repeated.
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(target_.string() + ": " + common::os_error_text(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Appends a whole file; its length.
  std::uint64_t append(const fs::path& path, bool hashed) {
    const int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(path.string() + ": " + common::os_error_text(errno));
    std::vector<char> piece(1 << 20);
    std::uint64_t total = 0;
    // Reads up to 1 MiB at a time, so large payloads never sit in memory whole. A read of 0 is the
    // end of the file.
    for (ssize_t n; (n = ::read(in, piece.data(), piece.size())) != 0;) {
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(path.string() + ": " + common::os_error_text(errno));
      write({piece.data(), static_cast<std::size_t>(n)}, hashed);
      total += static_cast<std::uint64_t>(n);
    }
    ::close(in);
    return total;
  }
  // Finalises the digest context, so call it once, after the last hashed byte.
  std::string hex_digest() {
    common::Sha256Digest sum{};
    unsigned length = 0;
    EVP_DigestFinal_ex(digest_.get(), sum.data(), &length);
    return setup::flows_hex_digest(sum);
  }
  void finish() {
    // mkostemp creates the file with mode 0600, hence the fchmod. The data is synced and closed
    // before the rename, so the target's name is never given to a partly written file.
    if (::fchmod(fd_, 0755) != 0 || ::fsync(fd_) != 0 || ::close(fd_) != 0) fail(common::os_error_text(errno));
    fd_ = -1;
    if (::rename(temp_.c_str(), target_.c_str()) != 0) fail(target_.string() + ": " + common::os_error_text(errno));
  }

 private:
  struct DigestDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  fs::path target_;
  std::string temp_;
  int fd_ = -1;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest_;
};

struct Args {
  std::map<std::string, std::string> named;
  std::vector<std::string> files;
  bool size_is_estimate = false;
};

// Starts at 2 because argv[1] is the kind. A repeated option keeps its last value, while each
// --file is added in the order given. An option that needs a value but stands last is reported as
// unexpected.
Args parse(int argc, char** argv) {
  Args args;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--size-is-estimate") {
      args.size_is_estimate = true;
    } else if (arg.starts_with("--") && i + 1 < argc) {
      if (arg == "--file") {
        args.files.push_back(argv[++i]);
      } else {
        args.named[arg.substr(2)] = argv[++i];
      }
    } else {
      fail("unexpected argument " + arg);
    }
  }
  return args;
}

// The reference points into `args`, so it is valid only as long as `args` is.
const std::string& need(const Args& args, const std::string& name) {
  const auto found = args.named.find(name);
  if (found == args.named.end()) fail("--" + name + " is required");
  return found->second;
}

void pack_classic(const Args& args) {
  Output out(need(args, "out"));
  const std::uint64_t program = out.append(need(args, "program"), false);
  if (program == 0) fail("the program is empty");
  common::OrderedJson files = common::OrderedJson::array();
  std::uint64_t payload = 0;
  for (const std::string& carried : args.files) {
    // The first '=' splits name from path, so the path itself may contain more of them.
    const auto equals = carried.find('=');
    if (equals == std::string::npos) fail("--file takes <name>=<path>[:<mode>]");
    std::string path = carried.substr(equals + 1);
    std::uint32_t mode = 0644;
    // With app=/b/app:755 the text after the last colon is read as octal, giving mode 0755 (493 in
    // decimal), and the path is cut to /b/app.
    if (const auto colon = path.rfind(':'); colon != std::string::npos) {
      mode = static_cast<std::uint32_t>(std::stoul(path.substr(colon + 1), nullptr, 8));
      path.resize(colon);
    }
    const std::uint64_t size = out.append(path, false);
    payload += size;
    // The entries hold no offsets: they are in the order the bytes were appended, so a file's
    // start is the sum of the sizes before it. Files of 1000 and 24 bytes start at 0 and 1000, and
    // `payload` is 1024.
    files.push_back({{"name", carried.substr(0, equals)}, {"size", size}, {"mode", mode}});
  }
  const std::string manifest = common::json_write(common::OrderedJson{{"product", need(args, "product")},
                                                                      {"version", need(args, "version")},
                                                                      {"publisher", need(args, "publisher")},
                                                                      {"exe", need(args, "exe")},
                                                                      {"files", std::move(files)}});
  out.write(manifest, false);
  out.write(setup::payload_trailer_bytes(payload, manifest.size(), "PLCLASS1"), false);
  out.finish();
}

void pack_setup(const Args& args) {
  Output out(need(args, "out"));
  if (out.append(need(args, "program"), false) == 0) fail("the program is empty");
  // Only the payload is hashed, so the manifest's digest describes the classic installer and not
  // the program in front of it.
  const std::uint64_t payload = out.append(need(args, "payload"), true);
  std::error_code error;
  const std::uint64_t app_bytes = fs::file_size(need(args, "app-bytes-of"), error);
  if (error) fail(need(args, "app-bytes-of") + ": " + error.message());
  // The values are matched by position, so their order must follow the fields of setup::Manifest.
  // hex_digest() is taken here, once the whole payload has been appended.
  const setup::Manifest manifest{need(args, "product"),    need(args, "version"),    need(args, "identifier"),
                                 need(args, "publisher"),  need(args, "exe"),        app_bytes,
                                 need(args, "setup-name"), out.hex_digest(),         args.size_is_estimate};
  const std::string text = setup::manifest_write(manifest);
  // The text is parsed back before it is written, so a manifest that setup::manifest_parse refuses
  // stops the build while the target is still untouched.
  if (!setup::manifest_parse(text)) fail("the manifest's names must be plain names");
  out.write(text, false);
  out.write(setup::payload_trailer_bytes(payload, text.size(), setup::kSetupMagic), false);
  out.finish();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) fail("usage: payload_packer classic|setup --option value ...");
  const std::string kind = argv[1];
  // Options are parsed before the kind is checked, so with both wrong the bad option is the one
  // reported.
  const Args args = parse(argc, argv);
  if (kind == "classic") {
    pack_classic(args);
  } else if (kind == "setup") {
    pack_setup(args);
  } else {
    fail("unknown kind " + kind);
  }
  return 0;
}
