// asset_index_gen: packs the built-in front end into the program.
//
//   asset_index_gen <folder> <blob-out> <source-out> [--exclude <relative path>]...
//                   [--add <relative path>=<file>]...
//
// Every regular file below <folder> (recursively; hidden files and folders,
// whose name starts with '.', and the paths given with --exclude are left
// out) becomes one entry under "/" + its relative path with '/' separators.
// Each --add puts a file from elsewhere (a build output) into the index as
// if it were at <relative path> below <folder>; a path taken twice is an
// error.
// Each file is stored brotli-compressed (quality 11, default window), so the
// program carries the compressed bytes only and inflates a file when a page
// asks for it. Alongside the files the index carries what the pages'
// Content-Security-Policy needs:
//   - the script hashes: "'sha256-" + Base64 (with padding) of the SHA-256 of
//     every ".js" file's uncompressed bytes + "'", sorted ascending by text;
//   - per HTML page (".html", ".htm"), the same kind of hash for each of its
//     inline scripts (a <script> element without a src attribute), in
//     document order.
//
// <blob-out> receives the index blob; <source-out> a small C++ source that
// pulls the blob into .rodata with the assembler's .incbin (no array literal
// for the compiler to chew through) and defines
// `std::span<const std::uint8_t> plexa::builtin_asset_blob()`.
//
// Blob format. All integers are unsigned 32-bit little-endian and every
// offset counts from the start of the blob. A "ref" is the pair (offset,
// length) of a byte range of the blob.
//
//   header      "PLXIDX01", file count F, script-hash count S, page count P,
//               page-hash count H
//   files       F records (path ref, compressed-bytes ref), sorted by path
//               bytes ascending (unsigned byte order), paths unique
//   scripts     S refs, the script hashes in ascending text order
//   pages       P records (path ref, index of the first page hash, number of
//               page hashes), sorted and unique like the files
//   page hashes H refs; each page owns a consecutive run
//   data        the bytes the refs point into
//
// A lookup is a binary search over the sorted records with exact byte
// comparison: no hash function to keep in step between generator and
// reader, and no allocation. The slot order that the index lists its entries
// in is the file records' order.
//
// The inline-script scanner is deliberately small. It finds "<script" tags
// (any letter case) outside HTML comments, reads their attributes (quoted or
// unquoted values) to see whether one is named "src", and takes the element's
// text up to the next "</script" that is followed by white space, '/' or '>'.
// It does not follow the tokenizer's "double-escaped" script state (a
// "<!--<script>" inside a script body), does not look inside <template>
// contents or foreign (SVG/MathML) elements differently, and hashes every
// inline script whatever its type (a data block's hash is harmless in the
// policy). The front end is built output with no such constructs.

#include <brotli/encode.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "manifest/context/asset_index_format.hpp"

namespace fs = std::filesystem;

namespace {

struct SourceFile {
  std::string path;  // "/" + relative path
  std::string bytes;
  std::string compressed;
  std::vector<std::string> inline_hashes;  // HTML pages only
};

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equals_ci(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, {}, ascii_lower, ascii_lower);
}

bool ends_with_ci(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ci(text.substr(text.size() - suffix.size()), suffix);
}

// Whether `text` has `word` (any letter case) at position `at`.
bool has_at_ci(std::string_view text, std::size_t at, std::string_view word) {
  return at <= text.size() && equals_ci(text.substr(at, word.size()), word);
}

bool is_html_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

std::string csp_sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &digest_len, EVP_sha256(), nullptr);
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> base64{};
  const int base64_len = EVP_EncodeBlock(base64.data(), digest.data(), static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), std::size_t(base64_len)) +
         "'";
}

// Position just past the end of the tag that starts at `at` (after "<script"),
// and whether it carries a src attribute; nothing when the tag never closes.
struct ScriptTag {
  std::size_t end;
  bool has_src;
};
std::optional<ScriptTag> read_script_tag(std::string_view html, std::size_t at) {
  bool has_src = false;
  std::size_t i = at;
  while (i < html.size()) {
    const char c = html[i];
    if (is_html_space(c) || c == '/') {
      ++i;
      continue;
    }
    if (c == '>') return ScriptTag{i + 1, has_src};
    const std::size_t name_start = i;
    while (i < html.size() && !is_html_space(html[i]) && html[i] != '/' && html[i] != '>' &&
           (html[i] != '=' || i == name_start)) {
      ++i;
    }
    const std::string_view name = html.substr(name_start, i - name_start);
    if (equals_ci(name, "src")) has_src = true;
    while (i < html.size() && is_html_space(html[i])) ++i;
    if (i >= html.size() || html[i] != '=') continue;
    ++i;
    while (i < html.size() && is_html_space(html[i])) ++i;
    if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
      const std::size_t close = html.find(html[i], i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      i = close + 1;
    } else {
      while (i < html.size() && !is_html_space(html[i]) && html[i] != '>') ++i;
    }
  }
  return std::nullopt;
}

// Where the script text that starts at `from` ends: the next "</script"
// followed by white space, '/' or '>'.
std::size_t script_text_end(std::string_view html, std::size_t from) {
  for (std::size_t i = html.find("</", from); i != std::string_view::npos; i = html.find("</", i + 2)) {
    const std::size_t after = i + 8;
    if (has_at_ci(html, i + 2, "script") &&
        (after == html.size() || is_html_space(html[after]) || html[after] == '/' || html[after] == '>')) {
      return i;
    }
  }
  return html.size();
}

// The text of every inline script of an HTML page, in document order.
std::vector<std::string_view> inline_scripts(std::string_view html) {
  std::vector<std::string_view> scripts;
  std::size_t i = 0;
  while ((i = html.find('<', i)) != std::string_view::npos) {
    if (html.compare(i, 4, "<!--") == 0) {
      const std::size_t close = html.find("-->", i + 4);
      if (close == std::string_view::npos) break;
      i = close + 3;
      continue;
    }
    const std::size_t after = i + 7;
    if (!has_at_ci(html, i + 1, "script") ||
        !(after < html.size() && (is_html_space(html[after]) || html[after] == '/' || html[after] == '>'))) {
      ++i;
      continue;
    }
    const auto tag = read_script_tag(html, after);
    if (!tag) break;
    const std::size_t text_end = script_text_end(html, tag->end);
    if (!tag->has_src) scripts.push_back(html.substr(tag->end, text_end - tag->end));
    i = text_end;
  }
  return scripts;
}

std::expected<std::string, std::string> read_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  std::ifstream in(path, std::ios::binary);
  std::string bytes(ec ? 0 : size, '\0');
  if (ec || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) || in.peek() != EOF) {
    return std::unexpected(fmt::format("cannot read {}", path.string()));
  }
  return bytes;
}

// Writes through a temporary name in the same folder, so a failed run never
// leaves a half-written output that the build would take as up to date.
std::expected<void, std::string> write_file(const fs::path& path, std::string_view bytes) {
  const fs::path temp = path.string() + fmt::format(".tmp{}", ::getpid());
  std::error_code ec;
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) ec = std::make_error_code(std::errc::io_error);
  }
  if (!ec) fs::rename(temp, path, ec);
  if (ec) {
    fs::remove(temp, ec);
    return std::unexpected(fmt::format("cannot write {}", path.string()));
  }
  return {};
}

bool is_hidden(const fs::path& relative) {
  return std::ranges::any_of(relative, [](const fs::path& part) { return part.string().starts_with('.'); });
}

std::expected<std::vector<SourceFile>, std::string> collect(const fs::path& folder,
                                                            const std::set<std::string>& excluded) {
  std::vector<SourceFile> files;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path relative = it->path().lexically_relative(folder);
    if (is_hidden(relative)) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file() || excluded.contains(relative.generic_string())) continue;
    auto bytes = read_file(it->path());
    if (!bytes) return std::unexpected(bytes.error());
    files.push_back(SourceFile{"/" + relative.generic_string(), std::move(*bytes), {}, {}});
  }
  if (ec) return std::unexpected(fmt::format("cannot list {}: {}", folder.string(), ec.message()));
  std::ranges::sort(files, {}, &SourceFile::path);
  return files;
}

std::expected<std::string, std::string> brotli_compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  std::size_t out_size = out.size();
  if (out.empty() || !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                                            bytes.size(), reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                            &out_size, reinterpret_cast<std::uint8_t*>(out.data()))) {
    return std::unexpected(std::string("brotli compression failed"));
  }
  out.resize(out_size);
  return out;
}

// Compresses every file on all cores: quality 11 is slow, and the build waits.
std::expected<void, std::string> compress_all(std::vector<SourceFile>& files) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  const unsigned workers = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(), 16));
  {
    std::vector<std::jthread> pool;
    for (unsigned w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        try {
          for (std::size_t i = next++; i < files.size() && !failed; i = next++) {
            auto compressed = brotli_compress(files[i].bytes);
            if (compressed) {
              files[i].compressed = std::move(*compressed);
            } else {
              failed = true;
            }
          }
        } catch (const std::exception&) {  // out of memory: fail the run, not the process
          failed = true;
        }
      });
    }
  }
  if (failed) return std::unexpected(std::string("brotli compression failed"));
  return {};
}

// Lays out the blob: the tables first (their size is known up front), then
// the data area that their refs point into.
class BlobWriter {
 public:
  explicit BlobWriter(std::size_t table_bytes) : table_bytes_(table_bytes) { blob_.reserve(table_bytes); }

  void raw(std::span<const std::uint8_t> bytes) { blob_.append(bytes.begin(), bytes.end()); }
  void u32(std::size_t value) {
    for (int shift = 0; shift < 32; shift += 8) blob_.push_back(char((value >> shift) & 0xff));
  }
  // Appends `bytes` to the data area and writes a ref to them.
  void ref_to(std::string_view bytes) {
    u32(table_bytes_ + data_.size());
    u32(bytes.size());
    data_ += bytes;
  }
  std::expected<std::string, std::string> finish() && {
    if (blob_.size() != table_bytes_) return std::unexpected(std::string("index tables miscounted"));
    if (table_bytes_ + data_.size() > UINT32_MAX)
      return std::unexpected(std::string("index larger than 4 GiB"));
    return std::move(blob_) + data_;
  }

 private:
  std::size_t table_bytes_;
  std::string blob_;
  std::string data_;
};

// A file given with --add: read from `source`, indexed at "/" + `relative`.
std::expected<SourceFile, std::string> added_file(std::string_view argument) {
  const auto eq = argument.find('=');
  if (eq == std::string_view::npos || eq == 0 || eq + 1 == argument.size()) {
    return std::unexpected(fmt::format("--add wants <relative path>=<file>, not {}", argument));
  }
  auto bytes = read_file(fs::path(argument.substr(eq + 1)));
  if (!bytes) return std::unexpected(bytes.error());
  return SourceFile{"/" + fs::path(argument.substr(0, eq)).lexically_normal().generic_string(), std::move(*bytes), {}, {}};
}

bool is_page(std::string_view path) { return ends_with_ci(path, ".html") || ends_with_ci(path, ".htm"); }

std::expected<std::string, std::string> build_blob(const std::vector<SourceFile>& files) {
  namespace blob = plexa::asset_blob;
  std::vector<std::string> script_hashes;
  std::vector<const SourceFile*> pages;
  std::size_t page_hash_count = 0;
  for (const auto& file : files) {
    if (file.path.ends_with(".js")) script_hashes.push_back(csp_sha256(file.bytes));
    if (is_page(file.path)) {
      pages.push_back(&file);
      page_hash_count += file.inline_hashes.size();
    }
  }
  std::ranges::sort(script_hashes);

  BlobWriter out(blob::kHeaderSize + files.size() * blob::kFileRecordSize +
                 script_hashes.size() * blob::kRefSize + pages.size() * blob::kPageRecordSize +
                 page_hash_count * blob::kRefSize);
  out.raw(blob::kMagic);
  out.u32(files.size());
  out.u32(script_hashes.size());
  out.u32(pages.size());
  out.u32(page_hash_count);
  for (const auto& file : files) {
    out.ref_to(file.path);
    out.ref_to(file.compressed);
  }
  for (const auto& hash : script_hashes) out.ref_to(hash);
  std::size_t first_hash = 0;
  for (const SourceFile* page : pages) {
    out.ref_to(page->path);
    out.u32(first_hash);
    out.u32(page->inline_hashes.size());
    first_hash += page->inline_hashes.size();
  }
  for (const SourceFile* page : pages) {
    for (const auto& hash : page->inline_hashes) out.ref_to(hash);
  }
  return std::move(out).finish();
}

// Escapes text for a double-quoted C or assembler string.
std::expected<std::string, std::string> string_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return std::unexpected(fmt::format("control character in \"{}\"", text));
    }
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

std::expected<std::string, std::string> embed_source(const fs::path& blob_path) {
  const auto incbin = string_literal(fs::absolute(blob_path).string());
  if (!incbin) return std::unexpected(incbin.error());
  const auto incbin_line = string_literal(".incbin " + *incbin);
  if (!incbin_line) return std::unexpected(incbin_line.error());
  return fmt::format(R"(// Generated by asset_index_gen; do not edit.
// The index blob is pulled into .rodata by the assembler, so the compiler never
// sees it as an array literal.
#include <cstddef>
#include <cstdint>
#include <span>

__asm__(
    ".section .rodata.plexa_asset_index,\"a\",@progbits\n"
    ".balign 16\n"
    ".globl plexa_asset_index_start\n"
    ".hidden plexa_asset_index_start\n"
    ".type plexa_asset_index_start, @object\n"
    "plexa_asset_index_start:\n"
    {} "\n"
    ".globl plexa_asset_index_end\n"
    ".hidden plexa_asset_index_end\n"
    "plexa_asset_index_end:\n"
    ".size plexa_asset_index_start, plexa_asset_index_end - plexa_asset_index_start\n"
    ".previous\n");

extern "C" __attribute__((visibility("hidden"))) const std::uint8_t plexa_asset_index_start[];
extern "C" __attribute__((visibility("hidden"))) const std::uint8_t plexa_asset_index_end[];

namespace plexa {{

std::span<const std::uint8_t> builtin_asset_blob() {{
  return {{plexa_asset_index_start, static_cast<std::size_t>(plexa_asset_index_end - plexa_asset_index_start)}};
}}

}}  // namespace plexa
)",
                     *incbin_line);
}

std::expected<void, std::string> run(int argc, char** argv) {
  if (argc < 4 || (argc - 4) % 2 != 0) {
    return std::unexpected(std::string(
        "usage: asset_index_gen <folder> <blob-out> <source-out> [--exclude <relative path>]... "
        "[--add <relative path>=<file>]..."));
  }
  const fs::path folder = argv[1];
  const fs::path blob_path = argv[2];
  const fs::path source_path = argv[3];
  std::set<std::string> excluded;
  std::vector<std::string_view> added;
  for (int i = 4; i < argc; i += 2) {
    const std::string_view option = argv[i];
    if (option == "--exclude") {
      excluded.insert(fs::path(argv[i + 1]).lexically_normal().generic_string());
    } else if (option == "--add") {
      added.emplace_back(argv[i + 1]);
    } else {
      return std::unexpected(fmt::format("unknown option {}", argv[i]));
    }
  }

  auto files = collect(folder, excluded);
  if (!files) return std::unexpected(files.error());
  for (const std::string_view argument : added) {
    auto file = added_file(argument);
    if (!file) return std::unexpected(file.error());
    files->push_back(std::move(*file));
  }
  std::ranges::sort(*files, {}, &SourceFile::path);
  if (const auto twice = std::ranges::adjacent_find(*files, {}, &SourceFile::path); twice != files->end()) {
    return std::unexpected(fmt::format("{} is in the index twice", twice->path));
  }
  if (auto compressed = compress_all(*files); !compressed) return compressed;
  for (auto& file : *files) {
    if (!is_page(file.path)) continue;
    for (const std::string_view script : inline_scripts(file.bytes))
      file.inline_hashes.push_back(csp_sha256(script));
  }
  auto blob = build_blob(*files);
  if (!blob) return std::unexpected(blob.error());
  auto source = embed_source(blob_path);
  if (!source) return std::unexpected(source.error());
  if (auto written = write_file(blob_path, *blob); !written) return written;
  return write_file(source_path, *source);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto done = run(argc, argv); !done) {
    fmt::print(stderr, "asset_index_gen: {}\n", done.error());
    return 1;
  }
  return 0;
}
