// The page proxy's disk cache (large GET answers with an ETag, revalidated
// with If-None-Match) and its held refusals (the recommendation service's
// 402 and 422, answered from memory for 60 s).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "online/plhttp/state.hpp"

namespace plexa {

// Only bodies of at least this many bytes are written.
inline constexpr std::size_t plhttp_cache_min_body = 0x40000;
// A record file larger than this counts as none (and none is written).
inline constexpr std::size_t plhttp_cache_max_record = 32 * 1024 * 1024;
inline constexpr std::chrono::seconds plhttp_held_for{60};

struct Cached {
  std::string etag;
  std::string content_type;
  std::string body;
};

// "{first 32 hex digits of SHA-256(target)}.json".
std::string plhttp_cache_name(std::string_view target);

// The record file of `target`, none when the cache is off. Requests that
// carry the session token keep their records apart, in a folder named by
// the token's digest ("account-{32 hex digits}"), which is noted as used by
// this run (none while the clearing at start removes that folder).
std::optional<std::filesystem::path> plhttp_cache_file_name(PlHttpState& state, std::string_view target,
                                                            const std::optional<std::string>& token);

// A record from its bytes: an object with the three texts (each once) or an
// array of the three; an ETag of anything but visible ASCII and tab makes it
// unusable.
std::optional<Cached> plhttp_cache_parse(std::string_view bytes);
// The record of a file; any failure counts as none.
std::optional<Cached> plhttp_cache_read(const std::filesystem::path& file);
// Writes the record when the body is large enough: a temporary file of its
// own, renamed over the record; every failure is dropped.
void plhttp_cache_write(const CachePlan& plan, std::string_view body);
// Removes the records of every account (at sign-out); records of no
// account stay.
void plhttp_cache_forget_accounts(PlHttpState& state);
// Removes the records of every account but the stored session's (of all
// when the store has no session; of none when it cannot answer) and the
// temporary files of writes that never ended (once the folder is taken into
// use, on a thread that may wait for the credential store). Calls run
// meanwhile: an account folder a call of this run has used stays, whatever
// the store said.
void plhttp_cache_clear_leftovers(PlHttpState& state);

// "402|{path}|{pass}" and "422|{path}|{16 hex digits of SHA-256(body)}".
std::string plhttp_pass_key(std::string_view path, std::string_view pass);
std::string plhttp_lobby_key(std::string_view path, std::string_view body);

// The first of the keys held for less than 60 s (whole seconds) at `now`.
std::optional<HeldRefusal> plhttp_held_lookup(PlHttpState& state, std::string_view pass_key,
                                              std::string_view lobby_key, common::BootTime now);
// Holds a refusal under `key` (replacing one of the same key); entries of
// 60 s or more are dropped first.
void plhttp_held_insert(PlHttpState& state, const std::string& key, HeldRefusal refusal);

}  // namespace plexa
