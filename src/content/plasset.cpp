/*
 * Answers requests for icons and the intro video from the application's files, a disk cache or the
 * network. A cached icon can be answered on the calling thread; everything else goes through
 * plasset_handle on a pool task. There icon_flow obtains Data Dragon's version and name maps,
 * looks in that version's folder, downloads, and falls back to the folders of older versions. The
 * flows are chains of callbacks around one shared Request and end in finish, which logs and
 * answers. PlassetState carries what requests share: the patch, the resolved data, the waiting
 * lists and the log's memory.
 */
#include "content/plasset.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>

#include "manifest/commands/commands.hpp"
#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/threads.hpp"
#include "common/utf8.hpp"
#include "core/core.hpp"
#include "core/status.hpp"
#include "content/webbundle/fetch.hpp"

namespace plexa {

using common::Json;

namespace {

constexpr auto asset_connect_timeout = std::chrono::seconds(8);
constexpr auto asset_total_timeout = std::chrono::seconds(60);
// Caps of what is fetched or read from the cache: Data Dragon's JSON
// documents and one image.
constexpr std::size_t json_cap_bytes = 8 * 1024 * 1024;
constexpr std::size_t image_cap_bytes = 16 * 1024 * 1024;
constexpr std::string_view intro_path = "media/pl-intro.mp4";
// read_icon_path refuses any other kind. For rank, plasset_ddragon_url has no address, so those
// icons come from the application's files or from a cache folder.
constexpr std::array<std::string_view, 6> icon_kinds = {"champion", "item", "rune", "spell", "rank", "splash"};

std::string_view outcome_text(PlassetOutcome outcome) {
  switch (outcome) {
    case PlassetOutcome::bundled: return "Bundled";
    case PlassetOutcome::served: return "Served";
    case PlassetOutcome::missing: return "Missing";
    case PlassetOutcome::refused: return "Refused";
  }
  return "Missing";
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

std::string image_type(std::string_view name) {
  if (name.ends_with(".svg")) return "image/svg+xml";
  if (name.ends_with(".jpg")) return "image/jpeg";
  return "image/png";
}

fw::SchemeResponse not_found() { return fw::SchemeResponse{404, {}, {}}; }

fw::SchemeResponse found(std::string body, const std::string& type) {
  // The max-age of 86400 seconds lets the page keep an answer for one day.
  fw::SchemeResponse response{200, {{"Content-Type", type}, {"Cache-Control", "max-age=86400"}}, std::move(body)};
  // An SVG is a document: it may run nothing, load nothing and is never
  // read as anything else.
  if (type == "image/svg+xml") {
    response.headers.emplace_back("Content-Security-Policy", "sandbox; default-src 'none'; style-src 'unsafe-inline'");
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  }
  return response;
}

// A path piece of a Data Dragon address taken from Data Dragon's own data
// (a spell's image name, a rune's icon path).
bool ddragon_path_ok(std::string_view text) {
  // The text is pasted into a URL, so a leading slash, a ".." or a character such as '?' or '%'
  // rules it out. "perk-images/a_b.png" passes.
  if (text.empty() || text.front() == '/' || text.find("..") != std::string_view::npos) return false;
  return std::ranges::all_of(text, [](char c) { return ascii_alnum(c) || c == '/' || c == '.' || c == '_' || c == '-'; });
}

// The cache file `relative` below the cache root; none when there is no
// disk cache.
std::optional<std::filesystem::path> cache_file(const PlassetState& state, const std::filesystem::path& relative) {
  if (state.root.empty()) return std::nullopt;
  return state.root / relative;
}

// No cache, no file and a failed read all look the same to the caller: a miss.
std::optional<std::string> read_cached(const std::optional<std::filesystem::path>& path, std::size_t cap) {
  if (!path) return std::nullopt;
  auto bytes = common::read_file_bounded(*path, cap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A failed write is ignored on purpose: the caller still holds the bytes and can answer with them.
void write_cached(const std::optional<std::filesystem::path>& path, std::string_view bytes) {
  if (path) (void)plasset_write_cache_file(*path, bytes);
}

// One request on its way through the flows.
struct Request {
  fw::App app;
  std::shared_ptr<PlassetState> state;
  std::string path;
  std::function<void(fw::SchemeResponse)> respond;
  // Empty until read_icon_path fills them in; an intro request leaves both empty.
  std::string kind;
  std::string name;
};
using RequestPtr = std::shared_ptr<Request>;

void log_outcome(const Request& request, PlassetOutcome outcome) {
  std::vector<std::string_view> pieces;
  std::string_view rest = request.path;
  for (;;) {
    const auto slash = rest.find('/');
    pieces.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // The key joins the path's third piece with the outcome. "/icons/champion/Ahri.png" splits into
  // "", "icons", "champion" and "Ahri.png", so a served one gives "champion:Served".
  const std::string key = fmt::format("{}:{}", pieces.size() > 2 ? pieces[2] : "?", outcome_text(outcome));
  PlassetState& state = *request.state;
  bool write = false;
  {
    std::lock_guard lock(state.log_mutex);
    write = state.log_keys.insert(key).second;
  }
  // The first line for each key is written without counting. Repeats are written only for
  // failures, and only the first 40 of them across all keys, so a page full of broken icons can't
  // flood the log.
  if (!write && (outcome == PlassetOutcome::missing || outcome == PlassetOutcome::refused)) {
    write = state.log_failures.fetch_add(1) < 40;
  }
  if (write) status_log_to(request.app, "icons", fmt::format("{} -> {}", request.path, outcome_text(outcome)));
}

// The one place where a request is answered, so a flow has to reach it exactly once on every
// branch. Without a response the answer is a 404.
void finish(const RequestPtr& request, PlassetOutcome outcome, std::optional<fw::SchemeResponse> response = {}) {
  log_outcome(*request, outcome);
  request->respond(response ? std::move(*response) : not_found());
}

// A GET with the asset client whose continuation runs on the pool: the
// body, or nothing on any failure.
void asset_get(const RequestPtr& request, const std::string& url, std::size_t cap,
               std::function<void(std::optional<std::string>)> next) {
  auto post = request->state->post;
  // Without a client, next runs right here on the caller's thread, before asset_get returns.
  // Callers must therefore hold no lock that next may take.
  if (!request->state->client) return next(std::nullopt);
  webbundle_fetch_bounded(request->state->client, url, cap, nullptr,
                          [post, next = std::move(next)](auto got) mutable {
                            std::optional<std::string> body;
                            // Two checks, since the fetch may fail as a whole or succeed and still
                            // carry no body.
                            if (got && *got) body = std::move(**got);
                            // The continuation is handed to post, so hashing, parsing and file
                            // access don't run inside the client's callback.
                            post([next = std::move(next), body = std::move(body)]() mutable { next(std::move(body)); });
                          });
}

// ---- Data Dragon data --------------------------------------------------------

void fetch_json_cached(const RequestPtr& request, const std::string& url,
                       const std::optional<std::filesystem::path>& file, std::function<void(std::optional<Json>)> next) {
  asset_get(request, url, json_cap_bytes, [file, next = std::move(next)](std::optional<std::string> body) {
    if (body) {
      // The body is stored only after it has parsed, so a broken document can't replace a good
      // cached one.
      if (auto value = common::json_parse(*body)) {
        write_cached(file, *body);
        return next(std::move(*value));
      }
    }
    // The cache is a fallback here, not a shortcut: it is read only when the download failed or
    // did not parse.
    if (auto cached = read_cached(file, json_cap_bytes)) {
      if (auto value = common::json_parse(*cached)) return next(std::move(*value));
    }
    next(std::nullopt);
  });
}

// Ends a resolution: publishes the data, if there is any, and wakes all who queued in
// with_ddragon. A failure leaves the stored data alone and clears resolving, so the next request
// that finds no data tries again.
void resolved(const std::shared_ptr<PlassetState>& state, std::optional<DdragonData> data) {
  std::vector<std::function<void(std::optional<DdragonData>)>> waiting;
  {
    std::lock_guard lock(state->ddragon_mutex);
    if (data) state->ddragon = data;
    state->resolving = false;
    // The list is emptied under the lock and its callbacks are posted after it is released,
    // because they may come back to with_ddragon and take the same mutex.
    waiting.swap(state->ddragon_waiting);
  }
  for (auto& next : waiting) state->post([next = std::move(next), data] { next(data); });
}

// Fetches three documents one after another: the version list, then the spells and the runes of
// the chosen version. The caller must have set resolving, and each branch ends in resolved, or the
// waiting requests would never be answered.
void resolve(const RequestPtr& request) {
  auto state = request->state;
  std::optional<std::string> patch;
  {
    std::lock_guard lock(state->patch_mutex);
    // Copied under its lock, as the fetches outlive this call and the patch may change meanwhile.
    patch = state->patch;
  }
  fetch_json_cached(request, state->ddragon_base + "/api/versions.json", cache_file(*state, "versions.json"),
                    [request, state, patch](std::optional<Json> list) {
                      std::vector<std::string> versions;
                      if (list && list->is_array()) {
                        for (const Json& item : *list) {
                          if (item.is_string()) versions.push_back(item.get<std::string>());
                        }
                      }
                      auto version = plasset_choose_version(versions, patch);
                      // Without a usable version there is neither a folder nor an address to
                      // build, so the whole resolution fails.
                      if (!version) return resolved(state, std::nullopt);
                      const auto folder = std::filesystem::path("icons") / *version;
                      const std::string cdn = fmt::format("{}/cdn/{}/data/en_US/", state->ddragon_base, *version);
                      fetch_json_cached(request, cdn + "summoner.json", cache_file(*state, folder / "summoner.json"),
                                        [request, state, version = *version, folder, cdn](std::optional<Json> spells) {
                                          // A missing spell or rune document only leaves its map
                                          // empty. Champion and item icons need just the version
                                          // and still work, while spell and rune icons get no
                                          // address.
                                          auto spell_map = spells ? plasset_read_summoner(*spells)
                                                                  : std::map<std::string, std::string>{};
                                          fetch_json_cached(
                                              request, cdn + "runesReforged.json", cache_file(*state, folder / "runesReforged.json"),
                                              [state, version, spell_map = std::move(spell_map)](std::optional<Json> runes) {
                                                DdragonData data{version,
                                                                 std::make_shared<const std::map<std::string, std::string>>(
                                                                     spell_map),
                                                                 std::make_shared<const std::map<std::string, std::string>>(
                                                                     runes ? plasset_read_runes(*runes)
                                                                           : std::map<std::string, std::string>{})};
                                                resolved(state, std::move(data));
                                              });
                                        });
                    });
}

// The data, resolving it first when none is there; one resolution at a
// time, the others wait for its result.
void with_ddragon(const RequestPtr& request, std::function<void(std::optional<DdragonData>)> next) {
  auto& state = *request->state;
  std::unique_lock lock(state.ddragon_mutex);
  if (state.ddragon) {
    // Copied so that the lock can be released before next runs. The two maps are held by shared
    // pointers, so the copy is cheap.
    DdragonData data = *state.ddragon;
    lock.unlock();
    return next(std::move(data));
  }
  // The first caller queues itself as well, so resolved treats it like the others.
  state.ddragon_waiting.push_back(std::move(next));
  if (state.resolving) return;
  state.resolving = true;
  // The lock has to go before resolve: without a client the whole chain runs on this thread down
  // to resolved, which takes the same mutex and would otherwise deadlock.
  lock.unlock();
  resolve(request);
}

// ---- icons -------------------------------------------------------------------

void serve_checked(const RequestPtr& request, std::string bytes, PlassetOutcome ok) {
  // Checks cached bytes as strictly as downloaded ones; a file whose content doesn't fit its
  // extension is answered as missing.
  if (!plasset_sniff(request->name, bytes)) return finish(request, PlassetOutcome::missing);
  finish(request, ok, found(std::move(bytes), image_type(request->name)));
}

// The last resort when no version is known, the icon has no address or its download failed: looks
// for the same kind and name in each version folder, newest first, and answers with the first file
// it can read.
void older_versions(const RequestPtr& request) {
  const auto icons = cache_file(*request->state, "icons");
  if (!icons) return finish(request, PlassetOutcome::missing);
  std::vector<std::string> folders;
  std::error_code error;
  for (std::filesystem::directory_iterator it(*icons, error), end; !error && it != end;
       it.increment(error)) {
    if (it->is_directory(error)) folders.push_back(it->path().filename().string());
  }
  // The order is ascending by number, so it is reversed to put the newest folder first.
  std::ranges::sort(folders, plasset_version_order);
  std::ranges::reverse(folders);
  for (const auto& folder : folders) {
    if (auto bytes = read_cached(*icons / folder / request->kind / request->name, image_cap_bytes)) {
      return serve_checked(request, std::move(*bytes), PlassetOutcome::served);
    }
  }
  finish(request, PlassetOutcome::missing);
}

// Ranks and the program's own rune icons come from the application's files
// before Data Dragon's.
bool own_asset_first(const Request& request) {
  // Matches a 5, three more digits and ".png", eight characters in all, such as 5008.png. The size
  // test comes first and keeps the indexing below within the name.
  const bool own_rune = request.kind == "rune" && request.name.size() == 8 && request.name[0] == '5' &&
                        std::all_of(request.name.begin() + 1, request.name.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }) &&
                        request.name.ends_with(".png");
  return request.kind == "rank" || own_rune;
}

// The file is icons/<version>/<kind>/<name> below the cache root, the same layout that
// older_versions walks.
std::optional<std::filesystem::path> cached_icon(const Request& request, const DdragonData& data) {
  return cache_file(*request.state, std::filesystem::path("icons") / data.version / request.kind / request.name);
}

// Answers the icon from the cache of the data's version; false when it is
// not there.
bool serve_from_cache(const RequestPtr& request, const DdragonData& data) {
  auto bytes = read_cached(cached_icon(*request, data), image_cap_bytes);
  if (!bytes) return false;
  serve_checked(request, std::move(*bytes), PlassetOutcome::served);
  return true;
}

// Tries the sources from cheapest to dearest: the application's own file for some icons, the cache
// of the current version, the network, and then older cached versions.
void icon_flow(const RequestPtr& request) {
  if (own_asset_first(*request) && request->state->own_assets) {
    auto own = request->state->own_assets(fmt::format("/icons/{}/{}", request->kind, request->name));
    // An own file that is absent or fails the check is no error; the request goes on to Data
    // Dragon.
    if (own && plasset_sniff(request->name, *own)) {
      return finish(request, PlassetOutcome::bundled, found(std::move(*own), image_type(request->name)));
    }
  }
  with_ddragon(request, [request](std::optional<DdragonData> data) {
    if (!data) return older_versions(request);
    if (serve_from_cache(request, *data)) return;
    auto url = plasset_ddragon_url(request->state->ddragon_base, request->kind, request->name, *data);
    if (!url) return older_versions(request);
    asset_get(request, *url, image_cap_bytes, [request, cached_path = cached_icon(*request, *data)](std::optional<std::string> body) {
      if (!body) return older_versions(request);
      // Checked before the write, so that an error page sent in place of an image doesn't end up
      // in the cache.
      if (!plasset_sniff(request->name, *body)) return finish(request, PlassetOutcome::missing);
      write_cached(cached_path, *body);
      finish(request, PlassetOutcome::served, found(std::move(*body), image_type(request->name)));
    });
  });
}

// ---- intro -------------------------------------------------------------------

// The intro flow runs once at a time; a request that finds it busy waits
// for its turn without holding a thread, and then finds the cached file.
void intro_leave(const std::shared_ptr<PlassetState>& state) {
  std::function<void()> next;
  {
    std::lock_guard lock(state->intro_mutex);
    if (state->intro_waiting.empty()) {
      state->intro_busy = false;
      return;
    }
    // intro_busy stays true while the turn passes to the oldest waiter, so no newcomer can slip in
    // between.
    next = std::move(state->intro_waiting.front());
    state->intro_waiting.erase(state->intro_waiting.begin());
  }
  state->post(std::move(next));
}

// Each exit of intro_flow has to come through here; one that called finish alone would leave
// intro_busy set and the waiting requests stuck.
void intro_finish(const RequestPtr& request, PlassetOutcome outcome, std::optional<fw::SchemeResponse> response = {}) {
  finish(request, outcome, std::move(response));
  intro_leave(request->state);
}

void intro_flow(const RequestPtr& request) {
  auto& state = *request->state;
  // A SHA-256 in hex has 64 digits. Any other length means there is nothing to check a video
  // against, so none is served.
  if (state.intro_sha256.size() != 64) return intro_finish(request, PlassetOutcome::missing);
  const auto file = cache_file(state, std::filesystem::path("media") / plasset_intro_name(state.intro_sha256));
  if (auto cached = read_cached(file, state.intro_max_bytes)) {
    // The file's name carries only the first 12 digits of the hash, so the content is hashed in
    // full on every read.
    if (webbundle_sha256_hex(*cached) == state.intro_sha256) {
      return intro_finish(request, PlassetOutcome::served, found(std::move(*cached), "video/mp4"));
    }
    std::error_code ignored;
    // A file that fails the hash is removed, and the download below can replace it.
    std::filesystem::remove(*file, ignored);
  }
  asset_get(request, state.intro_url, state.intro_max_bytes, [request, file](std::optional<std::string> body) {
    // Bytes with another hash are neither stored nor served.
    if (!body || webbundle_sha256_hex(*body) != request->state->intro_sha256) {
      return intro_finish(request, PlassetOutcome::missing);
    }
    write_cached(file, *body);
    intro_finish(request, PlassetOutcome::served, found(std::move(*body), "video/mp4"));
  });
}

void intro_enter(const RequestPtr& request) {
  auto& state = *request->state;
  {
    std::lock_guard lock(state.intro_mutex);
    if (state.intro_busy) {
      state.intro_waiting.emplace_back([request] { intro_flow(request); });
      return;
    }
    // Set under the same lock as the test above, so two requests can't both find the flow idle.
    state.intro_busy = true;
  }
  intro_flow(request);
}

// ---- routing -----------------------------------------------------------------

std::string_view without_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

bool names_intro(const Request& request) { return without_leading_slashes(request.path) == intro_path; }

// Reads the icon the request's path names into its kind and name; false
// when it names none this scheme serves.
bool read_icon_path(Request& request) {
  // "/icons/champion/Ahri.png" gives kind "champion" and name "Ahri.png". Kind and name are
  // written only when every check has passed.
  std::string_view rest = without_leading_slashes(request.path);
  constexpr std::string_view icons = "icons/";
  if (!rest.starts_with(icons)) return false;
  rest.remove_prefix(icons.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view kind = rest.substr(0, slash);
  const std::string_view name = rest.substr(slash + 1);
  // Both parts become pieces of a file path and of a URL. The kind must be on the list, and
  // plasset_name_ok allows no slash in the name, so deeper paths fail; names with a leading dot or
  // ".." are refused as well.
  const bool ok = std::ranges::find(icon_kinds, kind) != icon_kinds.end() && name.size() >= 4 && name.size() <= 96 &&
                  (name.ends_with(".png") || name.ends_with(".svg") || name.ends_with(".jpg")) &&
                  !name.starts_with('.') && plasset_name_ok(name) && name.find("..") == std::string_view::npos;
  if (!ok) return false;
  request.kind = kind;
  request.name = name;
  return true;
}

// A Data Dragon icon already in the cache is answered at once, on the
// thread that asks (WebKit's main thread: a small file read, as any handler
// serving files does), sparing the hops to the pool and back that cost a
// page several percent of each load. Everything else goes to the pool: the
// program's own icons, the large splash art, the intro and whatever may
// wait for the network.
bool serve_cached_icon_at_once(const RequestPtr& request) {
  // False means that nothing was answered, so the caller can still send the request to the pool.
  if (!read_icon_path(*request) || request->kind == "splash" || own_asset_first(*request)) return false;
  std::optional<DdragonData> data;
  {
    // Takes only data that is already there. Calling with_ddragon instead could start a resolution
    // on this thread.
    std::lock_guard lock(request->state->ddragon_mutex);
    data = request->state->ddragon;
  }
  return data && serve_from_cache(request, *data);
}

// Puts a text in quotes for an error message, so control characters can't break the line. Bytes
// from 0x80 up pass unchanged, which keeps UTF-8 intact.
std::string quoted_escaped(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", byte);
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

// A new video has a new hash and with it a new file name, so it does not collide with the old one
// in the cache.
std::string plasset_intro_name(std::string_view intro_sha256) {
  return fmt::format("pl-intro-{}.mp4", intro_sha256.substr(0, 12));
}

std::expected<std::shared_ptr<common::HttpsClient>, std::string> plasset_client(const common::HttpsTrust& trust) {
  common::HttpsClientSettings settings;
  http_client_user_agent(settings);
  settings.connect_timeout = asset_connect_timeout;
  settings.total_timeout = asset_total_timeout;
  settings.trust = trust;
  return common::HttpsClient::create(std::move(settings));
}

void plasset_handle(const fw::App& app, const std::shared_ptr<PlassetState>& state, std::string path,
                    std::function<void(fw::SchemeResponse)> respond) {
  auto request = std::make_shared<Request>(Request{app, state, std::move(path), std::move(respond), {}, {}});
  // The intro is tested first, since its path doesn't start with icons/ and read_icon_path would
  // refuse it.
  if (names_intro(*request)) return intro_enter(request);
  if (!read_icon_path(*request)) return finish(request, PlassetOutcome::refused);
  icon_flow(request);
}

void plasset_scheme_handler(const fw::App& app, fw::SchemeRequest request, fw::SchemeResponder responder) {
  std::string path = request.path;
  // The query is cut off, or a name such as "Ahri.png?v=2" would fail the test of its extension.
  if (const auto query = path.find('?'); query != std::string::npos) path.resize(query);
  std::function<void(fw::SchemeResponse)> respond = [responder](fw::SchemeResponse response) {
    responder.respond(std::move(response));
  };
  if (auto core = app.try_state<Core>()) {
    // The path and the responder are copied rather than moved, because the pool task below needs
    // both when the cache has no answer.
    auto at_once = std::make_shared<Request>(Request{app, core->plasset, path, respond, {}, {}});
    if (serve_cached_icon_at_once(at_once)) return;
  }
  app.spawn_task([app, path = std::move(path), respond = std::move(respond)]() mutable {
    auto core = app.try_state<Core>();
    if (!core) common::panic("the application core is not set up");
    plasset_handle(app, core->plasset, std::move(path), std::move(respond));
  });
}

bool plasset_name_ok(std::string_view name) {
  return std::ranges::all_of(name, [](char c) { return ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

// Compares the content with the extension: PNG and JPEG by their first bytes, SVG by a look at its
// head. An unknown extension or too few bytes give false.
bool plasset_sniff(std::string_view name, std::string_view bytes) {
  if (name.ends_with(".png")) return bytes.size() >= 4 && bytes.substr(0, 4) == "\x89PNG";
  if (name.ends_with(".jpg")) return bytes.size() >= 3 && bytes.substr(0, 3) == "\xff\xd8\xff";
  if (name.ends_with(".svg")) {
    // The cut at 256 bytes can fall inside a multi-byte character, so the head is sanitised before
    // the search. Lowercasing lets one spelling of each tag match them all.
    std::string head = common::utf8_sanitize(bytes.substr(0, 256));
    for (char& c : head) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    // An HTML page can contain an inline svg, so the HTML doctype rules the text out even when the
    // tag is found.
    return head.find("<svg") != std::string::npos && head.find("<!doctype html") == std::string::npos;
  }
  return false;
}

// Maps a spell's key to its image name. With key "4" and image.full "SummonerFlash.png", a request
// for spell/4.png is later sent to SummonerFlash.png. Entries of another shape are skipped, and a
// document without data gives an empty map.
std::map<std::string, std::string> plasset_read_summoner(const Json& value) {
  std::map<std::string, std::string> spells;
  if (!value.is_object() || !value.contains("data") || !value["data"].is_object()) return spells;
  for (const auto& [ignored, spell] : value["data"].items()) {
    if (!spell.is_object() || !spell.contains("key") || !spell.contains("image")) continue;
    const Json& key = spell["key"];
    const Json& image = spell["image"];
    if (!key.is_string() || !image.is_object() || !image.contains("full") || !image["full"].is_string()) continue;
    spells[key.get<std::string>()] = image["full"].get<std::string>();
  }
  return spells;
}

std::map<std::string, std::string> plasset_read_runes(const Json& value) {
  std::map<std::string, std::string> runes;
  if (!value.is_array()) return runes;
  auto add = [&](const Json& item) {
    if (!item.is_object() || !item.contains("id") || !item.contains("icon")) return;
    const Json& id = item["id"];
    const Json& icon = item["icon"];
    if (!id.is_number_integer() || !icon.is_string()) return;
    // The number becomes decimal text, because it is looked up by a file name's stem: id 8112
    // answers 8112.png.
    runes[id.is_number_unsigned() ? std::to_string(id.get<std::uint64_t>()) : std::to_string(id.get<std::int64_t>())] =
        icon.get<std::string>();
  };
  for (const Json& tree : value) {
    // A tree has an id and an icon of its own, so it is added like a rune before its slots are
    // walked.
    add(tree);
    if (!tree.is_object() || !tree.contains("slots") || !tree["slots"].is_array()) continue;
    for (const Json& slot : tree["slots"]) {
      if (!slot.is_object() || !slot.contains("runes") || !slot["runes"].is_array()) continue;
      for (const Json& rune : slot["runes"]) add(rune);
    }
  }
  return runes;
}

// The version names a cache folder and a part of each address, so separators, a leading dot and
// ".." are refused and the length is limited to 32.
bool plasset_version_ok(std::string_view version) {
  return !version.empty() && version.size() <= 32 && !version.starts_with('.') &&
         version.find("..") == std::string_view::npos &&
         std::ranges::all_of(version, [](char c) { return ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
}

std::optional<std::string> plasset_ddragon_url(std::string_view base, std::string_view kind, std::string_view name,
                                               const DdragonData& data) {
  const bool png = name.ends_with(".png");
  const std::string_view stem = name.size() >= 4 ? name.substr(0, name.size() - 4) : std::string_view();
  // Finds the Data Dragon path for a numeric name: for "4.png" it looks up "4". The pointer leads
  // into the map held by data, and the path found is checked again before it is used.
  auto mapped = [&](const std::shared_ptr<const std::map<std::string, std::string>>& map) -> const std::string* {
    if (!png || !map || map->empty()) return nullptr;
    const auto found = map->find(std::string(stem));
    if (found == map->end() || !ddragon_path_ok(found->second)) return nullptr;
    return &found->second;
  };
  if (kind == "splash") {
    constexpr std::string_view tail = "_0.jpg";
    // Only the base splash is served: "Ahri_0.jpg" passes, "Ahri_1.jpg" and a bare "_0.jpg" do
    // not.
    if (!name.ends_with(tail) || name.size() == tail.size()) return std::nullopt;
    if (!std::ranges::all_of(name.substr(0, name.size() - tail.size()), ascii_alnum)) return std::nullopt;
    return fmt::format("{}/cdn/img/champion/splash/{}", base, name);
  }
  if (kind == "champion" && png) return fmt::format("{}/cdn/{}/img/champion/{}", base, data.version, name);
  if (kind == "item" && png) return fmt::format("{}/cdn/{}/img/item/{}", base, data.version, name);
  if (kind == "spell") {
    if (const std::string* image = mapped(data.spells)) return fmt::format("{}/cdn/{}/img/spell/{}", base, data.version, *image);
  }
  if (kind == "rune") {
    // Rune icons lie outside the versioned folders, so this address has no version in it.
    if (const std::string* icon = mapped(data.runes)) return fmt::format("{}/cdn/img/{}", base, *icon);
  }
  return std::nullopt;
}

// Compares versions as lists of numbers, so 14.9.1 comes before 14.10.1, which a plain text
// comparison would reverse. A version that is a prefix of another, such as 14.1 of 14.1.1, comes
// first.
bool plasset_version_order(std::string_view a, std::string_view b) {
  auto pieces = [](std::string_view text) {
    std::vector<std::uint64_t> numbers;
    if (!common::utf8_valid(text)) return numbers;
    for (;;) {
      const auto dot = text.find('.');
      const std::string_view piece = text.substr(0, dot);
      std::uint64_t value = 0;
      bool ok = !piece.empty();
      for (char c : piece) {
        // The limit is tested before the multiplication: up to it, value * 10 + 9 still fits 64
        // bits. A piece that is longer, empty or not a number counts as 0.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) {
          ok = false;
          break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
      }
      numbers.push_back(ok ? value : 0);
      if (dot == std::string_view::npos) break;
      text.remove_prefix(dot + 1);
    }
    return numbers;
  };
  return pieces(a) < pieces(b);
}

std::optional<std::string> plasset_choose_version(const std::vector<std::string>& versions,
                                                  const std::optional<std::string>& patch) {
  std::vector<std::string> usable;
  std::ranges::copy_if(versions, std::back_inserter(usable), plasset_version_ok);
  if (usable.empty()) return std::nullopt;
  if (patch) {
    // The dot keeps patch 14.1 from matching 14.10.1, while 14.1.1 still matches.
    const std::string prefix = *patch + ".";
    for (const auto& version : usable) {
      if (version.starts_with(prefix)) return version;
    }
  }
  // With no patch, or none that matches, the first usable entry of the list is taken, so the
  // list's order matters.
  return usable.front();
}

std::expected<void, std::string> plasset_write_cache_file(const std::filesystem::path& path, std::string_view bytes) {
  // The version and kind folders may not exist yet, so they are made before the file is written.
  if (auto made = common::create_private_dirs(path.parent_path()); !made) return made;
  return common::atomic_write(path, bytes);
}

// Accepts 1 to 16 digits and dots, such as 14.1. Anything else is rejected with the text quoted,
// and the state stays untouched.
std::expected<void, std::string> assets_set_patch(PlassetState& state, std::string_view patch) {
  if (patch.empty() || patch.size() > 16 ||
      !std::ranges::all_of(patch, [](char c) { return (c >= '0' && c <= '9') || c == '.'; })) {
    return std::unexpected(fmt::format("assets_set_patch: {}", quoted_escaped(patch)));
  }
  std::lock_guard patch_lock(state.patch_mutex);
  // Setting the same patch again keeps the resolved data and spares a new resolution.
  if (state.patch == patch) return {};
  state.patch = std::string(patch);
  // Only tries the lock, so the call doesn't wait for ddragon_mutex while it holds patch_mutex.
  std::unique_lock ddragon_lock(state.ddragon_mutex, std::try_to_lock);
  // With the data gone, the next with_ddragon resolves again and picks a version for the new
  // patch.
  if (ddragon_lock.owns_lock() && !state.resolving) state.ddragon.reset();
  return {};
}

}  // namespace plexa

namespace plexa::commands {

CommandResult cmd_assets_set_patch(const CommandCall& call, const AssetsSetPatchArgs& args) {
  auto core = core_state(call.app);
  if (!core) return std::unexpected(core.error());
  if (auto set = assets_set_patch(*(*core)->plasset, args.patch); !set) return std::unexpected(set.error());
  // Success carries no value, so the answer is JSON null.
  return common::Json(nullptr);
}

}  // namespace plexa::commands
