/*
 * Decides which web bundle an installation should run, downloads it and puts its folder in place.
 * A feed check verifies the signed feed, records its sequence number, kill list and pin, and names
 * the wanted version. A download job then fetches that version's manifest and files into an
 * incoming folder, reusing bytes already on disk, verifies the whole folder and exchanges it for
 * the target. Network callbacks hand their results to the pool, and a shared abort object lets a
 * pause stop the job between steps or in the middle of a transfer. The finishing step stages the
 * version, removes folders no longer kept and writes the state.
 */
#include "content/webbundle/fetch.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <unordered_map>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"

namespace plexa::webbundle {

// The flag is set and the canceller copied in one locked step, so an exchange is either seen here
// or finds the flag set in `watch`. The cancel itself comes after the lock, so that a callback it
// may set off can take the lock again.
void DownloadAbort::abort() {
  common::HttpsCancel current;
  {
    std::lock_guard lock(mutex_);
    aborted_ = true;
    current = current_;
  }
  current.cancel();
}

bool DownloadAbort::aborted() const {
  std::lock_guard lock(mutex_);
  return aborted_;
}

// Only the latest exchange is remembered, which is enough because a job has one transfer at a
// time. Each call replaces the one before, as when the body's canceller follows the request's.
bool DownloadAbort::watch(const common::HttpsCancel& exchange) {
  {
    std::lock_guard lock(mutex_);
    if (!aborted_) {
      current_ = exchange;
      return true;
    }
  }
  // An exchange that starts after the abort is cancelled at once; otherwise nothing would stop it,
  // since `abort` has already run.
  exchange.cancel();
  return false;
}

}  // namespace plexa::webbundle

namespace plexa {

using common::OrderedJson;
using webbundle::DownloadReply;
using webbundle::FeedEntry;
using webbundle::FolderRename;
using webbundle::WebBundleRuntime;

namespace {

constexpr auto bundle_read_timeout = std::chrono::seconds(60);
constexpr int bundle_max_redirects = 5;

std::unexpected<std::string> os_failure(int error) { return std::unexpected(common::os_error_text(error)); }

// Every folder below `root`, and `root` itself.
void sync_tree(const std::filesystem::path& root) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(root, error), end; !error && it != end; it.increment(error)) {
    // `is_directory` follows links, so the link test is needed to keep folders outside the tree
    // from being touched.
    if (it->is_directory(error) && !it->is_symlink(error)) common::sync_folder(it->path());
  }
  common::sync_folder(root);
}

std::expected<void, std::string> make_folders(const std::filesystem::path& folder) {
  return common::create_private_dirs(folder);
}

std::unexpected<std::string> old_folder_failure(const std::string& version, int error) {
  return std::unexpected(fmt::format("{}: the old folder could not be removed: {}", version, common::os_error_text(error)));
}

// Where the file system cannot exchange two folders, the old one is moved
// aside and the new one put in its place while no page file is read: the
// asset source never looks for a file between the two steps.
std::expected<void, std::string> replace_in_two_steps(const std::filesystem::path& incoming,
                                                      const std::filesystem::path& target, const std::string& version,
                                                      const FolderRename& rename,
                                                      const webbundle::WebBundleProvider& provider) {
  // The aside folder sits next to the target, so both moves are plain renames within one parent
  // folder.
  const std::filesystem::path aside = target.parent_path() / (std::string(webbundle::old_prefix) + version);
  std::error_code ignored;
  // A leftover from an earlier run would make the first rename fail, because a folder cannot be
  // renamed onto one that is not empty.
  std::filesystem::remove_all(aside, ignored);
  std::expected<void, std::string> result;
  provider.while_files_unread([&] {
    if (int moved = rename(target, aside, 0); moved != 0) {
      result = old_folder_failure(version, moved);
    } else if (int placed = rename(incoming, target, 0); placed != 0) {
      // The new folder could not be placed, so the old one is moved back before page reads go on.
      rename(aside, target, 0);
      result = os_failure(placed);
    }
  });
  // The deletion happens after the file lock is released, so page requests wait for two renames
  // and not for the removal of a whole tree.
  std::filesystem::remove_all(aside, ignored);
  return result;
}

// These two errors mean that the kernel or the file system does not support the rename flags;
// other errors are real failures of the rename.
bool flags_refused(int error) { return error == EINVAL || error == ENOSYS; }

// ---- the download task -----------------------------------------------------

struct ReuseSource {
  // Where an installed bundle keeps a file; the digest it belongs to is the key in `reuse_`.
  std::filesystem::path folder;
  std::string path;
  std::uint64_t size = 0;
};

// One download from manifest to installed folder, run as a chain of callbacks. Each callback holds
// a shared reference to the job, which keeps it alive without an outside owner, so it has to be
// created as a `shared_ptr`. The steps follow one another, so the counters and totals need no
// lock.
class DownloadJob : public std::enable_shared_from_this<DownloadJob> {
 public:
  // `incoming_` is built from `in_` and not from the moved-from `inputs`; this works because `in_`
  // is declared first and so is initialised first.
  DownloadJob(webbundle::DownloadInputs inputs, std::function<void(DownloadReply)> reply)
      : in_(std::move(inputs)), reply_(std::move(reply)), incoming_(in_.folder / (std::string(webbundle::incoming_prefix) + in_.version)) {}

  // The index is built on the calling thread before the first request. The two documents are then
  // fetched in turn, and `prepare` runs only when both are there.
  void run() {
    build_reuse_index();
    fetch_document("manifest.json", webbundle::manifest_cap_bytes, [self = shared_from_this()](std::string bytes) {
      self->manifest_json_ = std::move(bytes);
      self->fetch_document("manifest.sig", webbundle::sig_file_cap_bytes, [self](std::string sig) {
        self->manifest_sig_ = std::move(sig);
        self->prepare();
      });
    });
  }

 private:
  using Got = std::expected<std::optional<std::string>, std::string>;

  void build_reuse_index() {
    for (const auto& folder : in_.installed) {
      const std::string version = folder.filename().string();
      auto json = common::read_file_bounded(folder / "manifest.json", webbundle::manifest_cap_bytes);
      auto sig = common::read_file_bounded(folder / "manifest.sig", webbundle::sig_file_cap_bytes);
      if (!json || !sig) continue;
      // The folder's name serves as the expected version, so a folder whose manifest does not
      // validate for that name offers nothing for reuse. Such a folder is skipped and does not end
      // the download.
      auto manifest = webbundle_validate_manifest(*json, *sig, in_.keys, in_.shell, version);
      if (!manifest) continue;
      // The key is the digest and not the path, so a file that moved between versions is still
      // found. If several bundles hold the same bytes, the first one listed is used.
      for (const auto& file : manifest->files) reuse_.try_emplace(file.sha256, ReuseSource{folder, file.path, file.size});
    }
  }

  // A fetch whose continuation runs on the pool.
  void fetch(const std::string& url, std::uint64_t cap, std::function<void(Got)> next) {
    webbundle_fetch_bounded(in_.client, url, cap, in_.abort,
                            [self = shared_from_this(), next = std::move(next)](Got got) mutable {
                              self->in_.post([self, next = std::move(next), got = std::move(got)]() mutable {
                                // The abort is tested before the result is looked at, so a fetch
                                // that failed because it was cancelled is answered as a pause and
                                // not as a network error.
                                if (self->in_.abort->aborted()) return self->stop_aborted();
                                next(std::move(got));
                              });
                            });
  }

  // `{base}/{version}/{name}`: its bytes, or the task ends ("{name}: 404"
  // when it is not there).
  void fetch_document(const std::string& name, std::uint64_t cap, std::function<void(std::string)> next) {
    fetch(fmt::format("{}/{}/{}", in_.base, in_.version, name), cap,
          [self = shared_from_this(), name, next = std::move(next)](Got got) {
            if (!got) return self->fail(std::move(got.error()));
            if (!*got) return self->fail(name + ": 404");
            next(std::move(**got));
          });
  }

  void prepare() {
    // The feed names one exact manifest. Without this test another manifest for the same version,
    // also correctly signed, would be accepted.
    if (webbundle_sha256_hex(manifest_json_) != in_.entry.manifest_sha256) {
      return fail(fmt::format("{}: the manifest is not the one the signed feed names", in_.version));
    }
    auto manifest = webbundle_validate_manifest(manifest_json_, manifest_sig_, in_.keys, in_.shell, in_.version);
    if (!manifest) return fail(std::move(manifest.error()));
    manifest_ = std::move(*manifest);
    // Making `tmp` makes `incoming_` as well, which the two writes below need. Folders left by an
    // earlier attempt stay, and so do the finished files in them.
    auto made = make_folders(incoming_ / "tmp");
    // Both documents are stored with the bundle because later runs validate an installed folder
    // from its own copies, in `finish` and in `build_reuse_index`.
    if (made) made = common::atomic_write(incoming_ / "manifest.json", manifest_json_);
    if (made) made = common::atomic_write(incoming_ / "manifest.sig", manifest_sig_);
    if (!made) return fail(std::move(made.error()));
    // The total is complete before the first file is handled, so progress is reported against a
    // fixed number.
    for (const auto& file : manifest_.files) total_ += file.size;
    next_files(0);
  }

  // Takes the files from `index` on, one after the other, until one has to
  // be downloaded: its download goes on with the file after it.
  void next_files(std::size_t index) {
    for (; index < manifest_.files.size(); ++index) {
      if (in_.abort->aborted()) return stop_aborted();
      const auto& file = manifest_.files[index];
      // The manifest's path is turned into a path below the incoming folder by a checked
      // conversion; a path it rejects ends the task before anything is written for it.
      auto target = webbundle_file_path(incoming_, file.path);
      if (!target) return fail(std::move(target.error()));
      // A file that a paused or failed attempt left complete is kept if its size and digest still
      // match. This is how a download resumes: by whole files, not from the middle of one.
      if (webbundle_read_verified(incoming_, file.path, file.sha256, file.size)) {
        ++counters_.files_kept;
      } else if (auto copied = copy_from_installed(file, *target); !copied) {
        return fail(std::move(copied.error()));
      } else if (*copied) {
        ++counters_.files_copied;
      } else {
        // The loop ends here, and `blob_done` starts it again with `index + 1` once the file is in
        // place.
        return download(index, *target);
      }
      file_done(index);
    }
    // The last direct test for a pause; past it the task goes on to install, and an abort shows
    // only if a step of `finish` fails.
    if (in_.abort->aborted()) return stop_aborted();
    finish();
  }

  // Copies the file from an installed bundle that has the same bytes; false
  // when none has them. Only this one file's bytes are held.
  std::expected<bool, std::string> copy_from_installed(const webbundle::FileEntry& file,
                                                       const std::filesystem::path& target) {
    const auto source = reuse_.find(file.sha256);
    if (source == reuse_.end()) return false;
    const auto& from = source->second;
    // The index comes from the manifest alone, so the bytes on disk are checked now. A missing or
    // altered copy answers false and the file is downloaded instead, whereas a failed write is an
    // error that ends the task.
    auto bytes = webbundle_read_verified(from.folder, from.path, file.sha256, from.size);
    if (!bytes) return false;
    auto written = make_folders(target.parent_path());
    if (written) written = common::atomic_write(target, *bytes);
    if (!written) return std::unexpected(std::move(written.error()));
    return true;
  }

  void file_done(std::size_t index) {
    // Kept, copied and downloaded files count alike. With files of 100, 200 and 300 bytes the
    // reports are 100, 300 and 600 of 600.
    done_ += manifest_.files[index].size;
    if (in_.progress) in_.progress(done_, total_);
  }

  // Streams one blob into its part file, hashing on the way.
  void download(std::size_t index, const std::filesystem::path& target) {
    const auto& file = manifest_.files[index];
    const std::string url = fmt::format("{}/blobs/{}", in_.base, file.sha256);
    // The part file lies inside the incoming folder, so it can later be renamed to its target in
    // one step. Until its bytes are checked, the data has no name that `next_files` would look at.
    const std::filesystem::path part = incoming_ / "tmp" / (file.sha256 + ".part");
    auto self = shared_from_this();
    auto cancel = in_.client->start(common::HttpsRequest{"GET", url, {}, std::nullopt},
                                    [self, index, url, part, target](std::expected<common::HttpsAnswer, std::string> head) {
                                      self->blob_head(index, url, part, target, std::move(head));
                                    });
    // Registers the request, so that a pause can also end the wait for the answer's head.
    in_.abort->watch(cancel);
  }

  // Shared by the chunk callback and the completion callback. The destructor closes the descriptor
  // on the paths that return early with an error.
  struct Blob {
    int fd = -1;
    std::uint64_t received = 0;
    common::Sha256Stream hash;
    std::optional<std::string> error;
    bool too_long = false;
    ~Blob() {
      if (fd >= 0) ::close(fd);
    }
  };

  void blob_head(std::size_t index, const std::string& url, const std::filesystem::path& part,
                 const std::filesystem::path& target, std::expected<common::HttpsAnswer, std::string> head) {
    auto self = shared_from_this();
    if (!head) {
      // Failures go through the pool because `fail` ends in `reply`, which must not run on the
      // client's thread.
      return in_.post([self, url, error = std::move(head.error())] {
        if (self->in_.abort->aborted()) return self->stop_aborted();
        self->fail(fmt::format("{}: {}", url, error));
      });
    }
    // Unlike the bounded fetch, this gives 404 no meaning of its own: a blob the manifest lists
    // has to be there.
    if (head->head.status < 200 || head->head.status > 299) {
      return in_.post([self, url, status = head->head.status] {
        if (self->in_.abort->aborted()) return self->stop_aborted();
        self->fail(fmt::format("{}: HTTP {}", url, status));
      });
    }
    auto blob = std::make_shared<Blob>();
    // An old part file is emptied and started anew, because the running hash has to cover the file
    // from its first byte. `O_NOFOLLOW` makes the open fail if the name is a symbolic link.
    blob->fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (blob->fd < 0) {
      // The error text is taken while the lambda is built, since `errno` belongs to this thread
      // and may have changed by the time the pool runs the work.
      return in_.post([self, error = common::os_error_text(errno)] { self->fail(error); });
    }
    const std::uint64_t size = manifest_.files[index].size;
    auto exchange = std::make_shared<common::HttpsExchange>(std::move(head->exchange));
    // From here on a pause has to cancel the body transfer, so its canceller takes the place of
    // the request's.
    in_.abort->watch(exchange->canceller());
    exchange->read_chunks(
        [blob, size](std::string_view chunk) {
          // Tested before anything is written, so the part file does not grow past the signed
          // size. With a size of 100 and 90 bytes received, a chunk of 20 would make 110 and stops
          // the transfer.
          if (blob->received + chunk.size() > size) {
            blob->too_long = true;
            return false;
          }
          blob->hash.update(chunk);
          // `write` may take fewer bytes than it is given, so the rest is offered again; an
          // interrupted call is simply repeated.
          for (std::string_view rest = chunk; !rest.empty();) {
            const ssize_t n = ::write(blob->fd, rest.data(), rest.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
              blob->error = common::os_error_text(errno);
              return false;
            }
            rest.remove_prefix(static_cast<std::size_t>(n));
          }
          blob->received += chunk.size();
          return true;
        },
        [self, exchange, blob, index, url, part, target](std::expected<void, std::string> done) {
          self->in_.post([self, blob, index, url, part, target, done = std::move(done)] {
            self->blob_done(index, url, part, target, *blob, done);
          });
        });
  }

  // Runs on the pool after the last chunk. The causes found while reading are looked at first,
  // because stopping the transfer from the chunk callback may also show up as an error in `done`.
  void blob_done(std::size_t index, const std::string& url, const std::filesystem::path& part,
                 const std::filesystem::path& target, Blob& blob, const std::expected<void, std::string>& done) {
    const auto& file = manifest_.files[index];
    // The descriptor is set to -1 after closing so that the destructor does not close the same
    // number again, which could by then belong to another file.
    auto drop_part = [&] {
      ::close(blob.fd);
      blob.fd = -1;
      std::error_code ignored;
      std::filesystem::remove(part, ignored);
    };
    if (blob.too_long) {
      drop_part();
      return fail(fmt::format("{}: more than the {} bytes the manifest says", url, file.size));
    }
    if (blob.error) return fail(*blob.error);
    if (in_.abort->aborted()) return stop_aborted();
    if (!done) return fail(fmt::format("{}: {}", url, done.error()));
    // The data is flushed before the rename; otherwise a power loss could leave the final name on
    // a file with missing content.
    if (::fsync(blob.fd) != 0) return fail(common::os_error_text(errno));
    ::close(blob.fd);
    blob.fd = -1;
    // A transfer that ends early passes the size limit above, so the length is compared here as
    // well. The digest is finished only when the length matches.
    if (blob.received != file.size || common::hex_encode(blob.hash.finish()) != file.sha256) {
      drop_part();
      return fail(fmt::format("{}: not the signed bytes ({} of {} bytes)", url, blob.received, file.size));
    }
    auto made = make_folders(target.parent_path());
    if (!made) return fail(std::move(made.error()));
    // The rename replaces whatever stood at the target, such as a file that failed its check in
    // `next_files`. Readers of that path see the old file or the complete new one.
    if (std::rename(part.c_str(), target.c_str()) != 0) return fail(common::os_error_text(errno));
    common::sync_folder(target.parent_path());
    ++counters_.files_downloaded;
    counters_.bytes_downloaded += file.size;
    file_done(index);
    next_files(index + 1);
  }

  void finish() {
    std::error_code ignored;
    // Part files are not part of the bundle, so `tmp` goes before the folder is verified and
    // moved.
    std::filesystem::remove_all(incoming_ / "tmp", ignored);
    // The whole folder is verified again from disk, including files kept from earlier attempts,
    // and this result is what the reply carries.
    auto verified = webbundle_load_installed(incoming_, in_.keys, in_.shell, in_.version);
    if (!verified) return fail(std::move(verified.error()));
    // The contents are flushed before the folder gets its final name, so that the name does not
    // reach the disk ahead of what it stands for.
    sync_tree(incoming_);
    if (auto installed = webbundle_install_folder(incoming_, in_.folder / in_.version, in_.version,
                                                  webbundle_system_rename(), *in_.provider);
        !installed) {
      return fail(std::move(installed.error()));
    }
    // The parent folder is flushed too, because the rename itself is a change to the parent.
    common::sync_folder(in_.folder);
    reply({webbundle::DownloadOutcome{std::move(*verified), counters_}, false});
  }

  // Whatever failed once the task was aborted, the task answers that it was
  // paused.
  void fail(std::string text) {
    if (in_.abort->aborted()) return stop_aborted();
    reply({std::unexpected(std::move(text)), false});
  }
  void stop_aborted() { reply({std::unexpected(std::string("paused")), true}); }

  // Runs on the pool. The client is released here: the job itself may end
  // later on the client's own thread, which must not stop its own loop.
  void reply(DownloadReply result) {
    // An empty `reply_` means the answer has been given, so a second end of the task does nothing.
    if (!reply_) return;
    auto reply = std::move(reply_);
    // A moved-from `std::function` is not guaranteed to be empty, so it is cleared explicitly for
    // the test above to work.
    reply_ = nullptr;
    auto client = std::move(in_.client);
    reply(std::move(result));
    client.reset();
  }

  webbundle::DownloadInputs in_;
  std::function<void(DownloadReply)> reply_;
  std::filesystem::path incoming_;
  std::unordered_map<std::string, ReuseSource> reuse_;
  std::string manifest_json_;
  std::string manifest_sig_;
  webbundle::Manifest manifest_;
  std::uint64_t total_ = 0;
  std::uint64_t done_ = 0;
  webbundle::DownloadCounters counters_;
};

// ---- the check -------------------------------------------------------------

bool same_version(std::string_view a, std::string_view b) {
  const auto x = webbundle_parse_version(a);
  const auto y = webbundle_parse_version(b);
  return x && y && *x == *y;
}

// With duplicate entries the first one wins. The pointer leads into `feed` and is valid only as
// long as `feed` is unchanged and alive.
const FeedEntry* first_entry_of(const webbundle::Feed& feed, std::string_view version) {
  for (const auto& entry : feed.bundles) {
    if (same_version(entry.version, version)) return &entry;
  }
  return nullptr;
}

// Picks the version to run; an empty result means the built-in front end. A pin decides alone and
// skips the rollout. Otherwise the highest eligible entry whose rollout covers this installation
// competes with the bundle already in use.
std::optional<std::string> decide_want(const WebBundleRuntime& runtime, const webbundle::State& state,
                                       const std::optional<std::string>& loaded, const webbundle::Feed& feed) {
  const auto& shell = runtime.shell;
  if (feed.pin == "baked") return std::nullopt;
  if (feed.pin) {
    const FeedEntry* pinned = first_entry_of(feed, *feed.pin);
    if (pinned && webbundle_entry_eligible(shell, feed.killed, state.bad, *pinned)) return pinned->version;
    // A pinned version that is not listed or not eligible does not fall back to another bundle.
    return std::nullopt;
  }
  const FeedEntry* best = nullptr;
  for (const auto& entry : feed.bundles) {
    if (!webbundle_entry_eligible(shell, feed.killed, state.bad, entry)) continue;
    // The rollout is a percentage: 25 admits buckets 0 to 24, 0 admits none and 100 admits all.
    if (webbundle_rollout_bucket(state.install_id, entry.version) >= entry.rollout) continue;
    // Eligible entries have a version that parses, so the dereference holds. The comparison is
    // strict, so of two equal versions the first stays.
    if (!best || *webbundle_parse_version(entry.version) > *webbundle_parse_version(best->version)) best = &entry;
  }
  // The loaded bundle comes before the recorded one. It need not be in the feed or inside its
  // rollout, so lowering a rollout does not take a bundle away from installations that have it.
  std::optional<std::string> kept = loaded ? loaded : state.current;
  if (kept) {
    const auto version = webbundle_parse_version(*kept);
    // A bundle in use is given up when it is no newer than the shell, has been killed or is marked
    // bad.
    if (!version || !(*version > shell.version) || webbundle_is_killed(feed.killed, *kept) ||
        state.bad.contains(*kept)) {
      kept.reset();
    }
  }
  if (best && kept) {
    // The higher version wins, so a feed that offers only an older bundle causes no downgrade. On
    // equal versions the feed's spelling is returned.
    return *webbundle_parse_version(*kept) > *webbundle_parse_version(best->version) ? *kept : best->version;
  }
  if (best) return best->version;
  return kept;
}

}  // namespace

std::string webbundle_channel_base(std::string_view api_host, std::string_view channel) {
  // Any channel other than the release channel gets the test path.
  return fmt::format("https://{}{}", api_host,
                     channel == webbundle::release_channel ? webbundle::release_base_path : webbundle::test_base_path);
}

common::HttpsClientSettings& http_client_user_agent(common::HttpsClientSettings& settings) {
  settings.user_agent = std::string(bundle_user_agent);
  return settings;
}

std::expected<std::pair<std::string, std::shared_ptr<common::HttpsClient>>, std::string> webbundle_feed_base(
    std::string_view base_url, std::string_view api_host, const common::HttpsTrust& trust) {
  // The address must equal one of the two channel addresses character for character, so nothing
  // else can become the source of bundles.
  if (base_url != webbundle_channel_base(api_host, webbundle::release_channel) &&
      base_url != webbundle_channel_base(api_host, webbundle::test_channel)) {
    return std::unexpected(fmt::format("{} is not a bundle feed", base_url));
  }
  common::HttpsClientSettings settings;
  http_client_user_agent(settings);
  settings.no_default_headers = true;
  // Content is left as sent, so the size caps and digests apply to the very bytes that arrive.
  settings.decode_content = false;
  settings.read_timeout = bundle_read_timeout;
  settings.total_timeout = std::chrono::milliseconds(0);
  // Redirects are followed only within the same origin, which keeps the restriction on the address
  // in force after the first request.
  settings.redirects = common::RedirectPolicy::same_origin;
  settings.max_redirects = bundle_max_redirects;
  settings.trust = trust;
  auto client = common::HttpsClient::create(std::move(settings));
  if (!client) return std::unexpected(client.error());
  std::string base(base_url);
  // The last character is dropped because addresses built on the base add their own slash, as in
  // `{base}/{version}/manifest.json`.
  base.pop_back();
  return std::pair{std::move(base), std::move(*client)};
}

// Three outcomes reach `done`: the bytes, an empty optional for 404, or an error text. It is
// called from the client's callbacks, so a caller that needs the pool has to switch over itself,
// as `DownloadJob::fetch` does. `abort` may be null.
void webbundle_fetch_bounded(const std::shared_ptr<common::HttpsClient>& client, const std::string& url,
                             std::uint64_t cap, const std::shared_ptr<webbundle::DownloadAbort>& abort,
                             FetchDone done) {
  auto cancel = client->start(
      common::HttpsRequest{"GET", url, {}, std::nullopt},
      [url, cap, abort, done = std::move(done)](std::expected<common::HttpsAnswer, std::string> head) mutable {
        if (!head) return done(std::unexpected(fmt::format("{}: {}", url, head.error())));
        const long status = head->head.status;
        if (status == 404) return done(std::optional<std::string>());
        if (status < 200 || status > 299) return done(std::unexpected(fmt::format("{}: HTTP {}", url, status)));
        // An announced length over the cap is refused before any of the body is read. The header
        // can be absent, so the chunks are counted as well.
        if (head->head.content_length && *head->head.content_length > cap) {
          return done(std::unexpected(
              fmt::format("{}: {} bytes announced, over {}", url, *head->head.content_length, cap)));
        }
        auto body = std::make_shared<std::string>();
        auto over = std::make_shared<bool>(false);
        auto exchange = std::make_shared<common::HttpsExchange>(std::move(head->exchange));
        if (abort) abort->watch(exchange->canceller());
        exchange->read_chunks(
            [body, over, cap](std::string_view chunk) {
              // The sum is tested before appending, so the body held in memory stays within `cap`;
              // a body of exactly `cap` bytes is accepted.
              if (body->size() + chunk.size() > cap) {
                *over = true;
                return false;
              }
              body->append(chunk);
              return true;
            },
            [exchange, body, over, url, cap, done = std::move(done)](std::expected<void, std::string> result) {
              // The overrun is looked at first, so the caller learns of the cap and not of a
              // transfer that was merely broken off.
              if (*over) return done(std::unexpected(fmt::format("{}: over {} bytes", url, cap)));
              if (!result) return done(std::unexpected(fmt::format("{}: {}", url, result.error())));
              done(std::optional<std::string>(std::move(*body)));
            });
      });
  if (abort) abort->watch(cancel);
}

// Hashes installation and version together, so one installation keeps its bucket for a version on
// every check but may get another for the next version. The first four digest bytes form a
// big-endian number: 00 00 01 2c is 300 and gives bucket 0, 00 00 00 ff is 255 and gives 55.
std::uint32_t webbundle_rollout_bucket(std::string_view install_id, std::string_view version) {
  const auto digest = common::sha256(fmt::format("{}:{}", install_id, version));
  const std::uint32_t first = (std::uint32_t{digest[0]} << 24) | (std::uint32_t{digest[1]} << 16) |
                              (std::uint32_t{digest[2]} << 8) | std::uint32_t{digest[3]};
  return first % 100;
}

bool webbundle_entry_eligible(const webbundle::ShellInfo& shell, const std::vector<std::string>& killed,
                              const std::map<std::string, std::string>& bad, const FeedEntry& entry) {
  const auto version = webbundle_parse_version(entry.version);
  // Only versions above the shell's own count; an equal one is not eligible.
  if (!version || !(*version > shell.version)) return false;
  if (std::ranges::any_of(killed, [&](const std::string& item) { return same_version(item, entry.version); })) {
    return false;
  }
  // Killed versions are compared as parsed versions, but `bad` is looked up by the exact text of
  // the entry.
  if (bad.contains(entry.version)) return false;
  // The compatibility check answers with a value when something does not fit, hence the negation.
  return !webbundle_check_compat(shell, entry.shell_api, entry.min_shell);
}

// Checks everything first and changes the state afterwards. A refused feed leaves the sequence
// number, kill list, pin and switch target as they were and records only the refusal text.
CheckVerdict webbundle_check_feed(WebBundleRuntime& runtime, const std::optional<std::string>& body) {
  auto& run = runtime.run;
  const OrderedJson running = webbundle_version_text(run.loaded);
  if (!body) {
    // Without a feed there is nothing to switch to, so an earlier target is dropped; the stored
    // state stays as it is.
    run.switch_target.reset();
    return {OrderedJson{{"feed", "none"}, {"running", running}}, false};
  }
  auto refuse = [&](std::string text) {
    run.last_refusal = text;
    return CheckVerdict{std::unexpected(std::move(text)), true};
  };
  auto envelope = webbundle_parse_feed_envelope(*body);
  if (!envelope) return refuse(fmt::format("feed: {}", envelope.error()));
  // The signatures cover `signed_text`, and that same text is parsed below, so no field of the
  // feed is used before its signature has been checked.
  if (auto signer = webbundle_verify_sigs(envelope->signed_text, envelope->sigs, runtime.keys); !signer) {
    return refuse(fmt::format("feed: {}", signer.error()));
  }
  auto feed = webbundle_parse_feed(envelope->signed_text);
  if (!feed) return refuse(fmt::format("feed: {}", feed.error()));
  auto& state = run.state;
  if (feed->schema != 1) return refuse(fmt::format("feed schema {} is not 1", feed->schema));
  if (feed->channel != runtime.shell.channel) {
    return refuse(fmt::format("a {} feed; this shell reads the {} channel", feed->channel, runtime.shell.channel));
  }
  // Keeps an old but correctly signed feed from bringing back an earlier kill list or pin. The
  // same number is accepted again: after 7, another 7 passes and 6 is refused.
  if (feed->seq < state.feed_seq) {
    return refuse(fmt::format("feed seq {} is below {}, the last one accepted: an old feed, refused", feed->seq,
                              state.feed_seq));
  }
  // One malformed entry refuses the whole feed; it is not skipped.
  for (const auto& entry : feed->bundles) {
    if (!webbundle_feed_entry_well_formed(entry)) return refuse(fmt::format("feed entry {} is malformed", entry.version));
  }
  if (feed->pin && *feed->pin != "baked" && !webbundle_parse_version(*feed->pin)) {
    return refuse(fmt::format("pin {} is neither a version nor \"baked\"", *feed->pin));
  }

  // All checks have passed, and from here on the run state changes.
  state.feed_seq = std::max(state.feed_seq, feed->seq);
  state.killed = feed->killed;
  state.pin = feed->pin;
  const std::optional<std::string> want = decide_want(runtime, state, run.loaded, *feed);
  std::optional<FeedEntry> entry;
  if (want) {
    // The entry is copied because `feed` ends with this function. It stays empty when the wanted
    // version is the bundle in use and the feed does not list it.
    if (const FeedEntry* listed = first_entry_of(*feed, *want)) entry = *listed;
  }
  // False for a version that is already staged, current or loaded, since its folder is there
  // already.
  const bool download = want && want != state.staged && want != state.current && want != run.loaded;
  run.switch_target = webbundle::SwitchTarget{want, entry};
  webbundle_write_state(runtime.folder, state);
  return {OrderedJson{{"feed", feed->seq},
                      {"want", webbundle_version_text(want)},
                      {"running", running},
                      {"staged", state.staged ? OrderedJson(*state.staged) : OrderedJson()},
                      {"download", download}},
          false};
}

webbundle::FolderRename webbundle_system_rename() {
  return [](const std::filesystem::path& from, const std::filesystem::path& to, unsigned flags) {
    // `errno` is returned as the result, with 0 for success. Flags of 0 give a plain rename, which
    // `webbundle_install_folder` uses as its fallback.
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags) == 0 ? 0 : errno;
  };
}

// Tries the strongest rename first: onto a free name, then an exchange of both folders in one
// step, and last the two-step replacement. The rename is passed in, so the fallbacks can be driven
// by any function that answers with an error number.
std::expected<void, std::string> webbundle_install_folder(const std::filesystem::path& incoming,
                                                          const std::filesystem::path& target,
                                                          const std::string& version, const FolderRename& rename,
                                                          const webbundle::WebBundleProvider& provider) {
  const int failure = rename(incoming, target, RENAME_NOREPLACE);
  if (failure == 0) return {};
  // An existing target or unsupported flags lead on to the next way; any other error ends the
  // installation with both folders where they were.
  if (!flags_refused(failure) && failure != EEXIST && failure != ENOTEMPTY) return os_failure(failure);
  std::error_code ignored;
  // Without the flags the first rename says nothing about the target, so it is looked up here.
  // `symlink_status` does not follow links, so even a dangling link counts as something to
  // replace.
  if (flags_refused(failure) && !std::filesystem::exists(std::filesystem::symlink_status(target, ignored))) {
    // Nothing to replace: a plain rename is all it takes.
    if (int placed = rename(incoming, target, 0); placed != 0) return os_failure(placed);
    return {};
  }
  const int exchanged = rename(incoming, target, RENAME_EXCHANGE);
  if (exchanged == 0) {
    // After the exchange the incoming name holds the old bundle, and that is what gets deleted.
    std::filesystem::remove_all(incoming, ignored);
    return {};
  }
  if (!flags_refused(exchanged)) return old_folder_failure(version, exchanged);
  return replace_in_two_steps(incoming, target, version, rename, provider);
}

// The local pointer ends with this call; the job lives on in the callbacks it has started.
void webbundle_download_task(webbundle::DownloadInputs inputs, std::function<void(DownloadReply)> reply) {
  auto job = std::make_shared<DownloadJob>(std::move(inputs), std::move(reply));
  job->run();
}

std::uint64_t webbundle_next_download_id(WebBundleRuntime& runtime) {
  std::lock_guard lock(runtime.mutex);
  return ++runtime.next_download_id;
}

// Makes `download` the running one and returns the stop handle of the task before it. That task
// may have been paused already: a pause empties the download slot but leaves `latest_task`, so its
// handle is still passed on.
std::shared_ptr<webbundle::DownloadStopped> webbundle_register_download(WebBundleRuntime& runtime,
                                                                       webbundle::RunningDownload download) {
  std::optional<webbundle::RunningDownload> previous;
  std::shared_ptr<webbundle::DownloadStopped> earlier;
  {
    std::lock_guard lock(runtime.mutex);
    earlier = std::exchange(runtime.run.latest_task, download.stopped);
    previous = std::exchange(runtime.run.download, std::move(download));
  }
  // The abort runs after the lock is released, because it cancels a transfer and so calls into the
  // HTTP client.
  if (previous) previous->abort();
  return earlier;
}

// Answers whether a download was running. The incoming folder is left alone, so the finished files
// in it serve the next attempt.
bool webbundle_pause_download(WebBundleRuntime& runtime) {
  std::optional<webbundle::RunningDownload> running;
  {
    std::lock_guard lock(runtime.mutex);
    running = std::exchange(runtime.run.download, std::nullopt);
  }
  if (running) running->abort();
  return running.has_value();
}

std::expected<std::string, std::string> webbundle_download_finished(const fw::App& app, WebBundleRuntime& runtime,
                                                                    std::uint64_t id, const std::string& version,
                                                                    DownloadReply reply) {
  std::unique_lock lock(runtime.mutex);
  auto& run = runtime.run;
  // Only this command's own download leaves the slot: a newer one stays
  // there, pausable, and keeps its folder.
  if (run.download && run.download->id == id) run.download.reset();
  // A pause is no refusal: nothing is logged or recorded, and the stored state stays unchanged.
  if (reply.aborted) return std::unexpected(std::string("paused"));
  if (!reply.result) {
    run.last_refusal = reply.result.error();
    // The refusal is recorded under the lock, and the log is written without it.
    lock.unlock();
    webbundle_log(app, fmt::format("{} not installed: {}", version, reply.result.error()));
    return std::unexpected(std::move(reply.result.error()));
  }
  auto& state = run.state;
  // A version that is loaded or current already is not staged, since there would be nothing to
  // switch to.
  if (run.loaded != version && state.current != version) state.staged = version;
  auto keep = webbundle_keep_list(state.current, state.staged, run.loaded);
  // A newer download may be filling its incoming folder or have an old folder set aside at this
  // moment, so both names are kept from the clean-up.
  if (run.download) {
    keep.push_back(std::string(webbundle::incoming_prefix) + run.download->version);
    keep.push_back(std::string(webbundle::old_prefix) + run.download->version);
  }
  // Done under the lock, so no other download can be registered between building the keep list and
  // deleting.
  const auto removed = webbundle_collect_garbage(runtime.folder, keep);
  webbundle_write_state(runtime.folder, state);
  lock.unlock();
  const auto& counters = reply.result->counters;
  webbundle_log(app, fmt::format("{} installed and verified: {} files downloaded ({} bytes), {} copied, {} kept{}",
                                 version, counters.files_downloaded, counters.bytes_downloaded, counters.files_copied,
                                 counters.files_kept,
                                 removed.empty() ? std::string() : fmt::format("; removed {}", fmt::join(removed, ", "))));
  return version;
}

}  // namespace plexa
