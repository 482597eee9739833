#include "online/plhttp/cache.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "common/crypto.hpp"
#include "common/encoding.hpp"
#include "common/files.hpp"
#include "common/json.hpp"
#include "online/plhttp/rules.hpp"

namespace plexa {

namespace {

// The first `digits` (an even count) hex digits of the bytes' SHA-256.
std::string digest_hex(std::string_view bytes, std::size_t digits) {
  const common::Sha256Digest digest = common::sha256(bytes);
  return common::hex_encode(common::ByteView(digest.data(), digits / 2));
}

std::string account_folder_name(std::string_view token) { return "account-" + digest_hex(token, 32); }

// The folders of the accounts in the cache folder.
std::vector<std::filesystem::path> account_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> found;
  std::error_code error;
  for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    std::error_code ignored;
    if (it->path().filename().string().starts_with("account-") && it->is_directory(ignored)) {
      found.push_back(it->path());
    }
  }
  return found;
}

// Notes that a call of this run uses the account folder `name`; false while
// the clearing at start removes it (the call does without the cache).
bool use_account_folder(PlHttpState& state, const std::string& name) {
  std::lock_guard lock(state.cache_accounts_mutex);
  if (state.cache_accounts_clearing.contains(name)) return false;
  state.cache_accounts_used.insert(name);
  return true;
}

// Removes the account folder `account` unless a call of this run has used
// it: what such a call wrote, or is writing, is no leftover.
void clear_unused_account_folder(PlHttpState& state, const std::filesystem::path& account) {
  const std::string name = account.filename().string();
  {
    std::lock_guard lock(state.cache_accounts_mutex);
    if (state.cache_accounts_used.contains(name)) return;
    state.cache_accounts_clearing.insert(name);
  }
  std::error_code ignored;
  std::filesystem::remove_all(account, ignored);
  std::lock_guard lock(state.cache_accounts_mutex);
  state.cache_accounts_clearing.erase(name);
}

std::optional<std::filesystem::path> cache_folder(PlHttpState& state) {
  std::lock_guard lock(state.cache_dir_mutex);
  return state.cache_dir;
}

bool held_fresh(const HeldRefusal& refusal, common::BootTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - refusal.when) < plhttp_held_for;
}

}  // namespace

std::string plhttp_cache_name(std::string_view target) { return digest_hex(target, 32).append(".json"); }

std::optional<std::filesystem::path> plhttp_cache_file_name(PlHttpState& state, std::string_view target,
                                                            const std::optional<std::string>& token) {
  // Built as one text, as `folder / part` would join it, so that the folder
  // is not copied as a path and the path's parts are split once.
  std::string file;
  {
    std::lock_guard lock(state.cache_dir_mutex);
    if (!state.cache_dir) return std::nullopt;
    file = state.cache_dir->native();
  }
  const auto join = [&file](const std::string& part) {
    if (!file.empty() && file.back() != '/') file += '/';
    file += part;
  };
  if (token) {
    std::string account = account_folder_name(*token);
    if (!use_account_folder(state, account)) return std::nullopt;
    join(account);
  }
  join(plhttp_cache_name(target));
  return std::filesystem::path(std::move(file));
}

std::optional<Cached> plhttp_cache_parse(std::string_view bytes) {
  auto parsed = common::json_parse_strict(bytes);
  if (!parsed) return std::nullopt;
  Cached record;
  if (parsed->is_array()) {
    if (parsed->size() != 3 || !std::ranges::all_of(*parsed, [](const auto& v) { return v.is_string(); })) {
      return std::nullopt;
    }
    record = {(*parsed)[0].get<std::string>(), (*parsed)[1].get<std::string>(), (*parsed)[2].get<std::string>()};
  } else {
    auto etag = common::json_get_string(*parsed, "etag");
    auto content_type = common::json_get_string(*parsed, "content_type");
    auto body = common::json_get_string(*parsed, "body");
    if (!etag || !content_type || !body) return std::nullopt;
    record = {std::move(*etag), std::move(*content_type), std::move(*body)};
  }
  // The ETag goes back out as If-None-Match: it must be a header value.
  if (!plhttp_pass_header(record.etag)) return std::nullopt;
  return record;
}

std::optional<Cached> plhttp_cache_read(const std::filesystem::path& file) {
  auto bytes = common::read_file_bounded(file, plhttp_cache_max_record);
  if (!bytes) return std::nullopt;
  return plhttp_cache_parse(*bytes);
}

void plhttp_cache_write(const CachePlan& plan, std::string_view body) {
  if (body.size() < plhttp_cache_min_body) return;
  common::OrderedJson record = common::OrderedJson::object();
  record["etag"] = plan.etag;
  record["content_type"] = plan.content_type;
  record["body"] = std::string(body);
  const std::string text = common::json_write(record);
  if (text.size() > plhttp_cache_max_record) return;
  if (!common::create_private_dirs(plan.file.parent_path())) return;
  (void)common::atomic_write(plan.file, text);
}

void plhttp_cache_forget_accounts(PlHttpState& state) {
  if (auto folder = cache_folder(state)) {
    for (const auto& account : account_folders(*folder)) {
      std::error_code ignored;
      std::filesystem::remove_all(account, ignored);
    }
  }
}

void plhttp_cache_clear_leftovers(PlHttpState& state) {
  if (auto folder = cache_folder(state)) {
    // Only a store that answers says who is signed in; one that cannot
    // answer this time clears no account's records.
    if (auto signed_in = state.sessions.get()) {
      const std::string kept = *signed_in ? account_folder_name(**signed_in) : std::string();
      for (const auto& account : account_folders(*folder)) {
        if (account.filename() != kept) clear_unused_account_folder(state, account);
      }
    }
    common::remove_stale_temporaries_below(*folder);
  }
}

std::string plhttp_pass_key(std::string_view path, std::string_view pass) { return fmt::format("402|{}|{}", path, pass); }

std::string plhttp_lobby_key(std::string_view path, std::string_view body) {
  return fmt::format("422|{}|{}", path, digest_hex(body, 16));
}

std::optional<HeldRefusal> plhttp_held_lookup(PlHttpState& state, std::string_view pass_key,
                                              std::string_view lobby_key, common::BootTime now) {
  std::lock_guard lock(state.held_mutex);
  for (std::string_view key : {pass_key, lobby_key}) {
    auto found = state.held.find(std::string(key));
    if (found != state.held.end() && held_fresh(found->second, now)) return found->second;
  }
  return std::nullopt;
}

void plhttp_held_insert(PlHttpState& state, const std::string& key, HeldRefusal refusal) {
  std::lock_guard lock(state.held_mutex);
  std::erase_if(state.held, [&](const auto& entry) { return !held_fresh(entry.second, refusal.when); });
  state.held[key] = std::move(refusal);
}

}  // namespace plexa
