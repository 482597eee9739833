/*
 * Turns a launch message into a length-prefixed JSON frame and reads the JSON body back. encode
 * puts a four-byte size, highest byte first, before the body, while decode_body takes the body
 * alone, so the prefix has to be stripped before the call. Both refuse a body above kMaxMessage,
 * and failures come back as text.
 */
#include "common/json.hpp"
#include "framework/internal/single_instance.hpp"

namespace plexa::fw::single_instance {

std::expected<std::string, std::string> encode(const LaunchMessage& message) {
  const std::string body = common::json_write(common::Json{{"argv", message.argv}, {"cwd", message.cwd}});
  if (body.size() > kMaxMessage) return std::unexpected(std::string("the launch message is too large"));
  const auto size = static_cast<std::uint32_t>(body.size());
  // A body of 300 bytes (0x12C) gets the prefix 00 00 01 2C.
  std::string frame{static_cast<char>(size >> 24), static_cast<char>(size >> 16), static_cast<char>(size >> 8),
                    static_cast<char>(size)};
  return frame + body;
}

std::expected<LaunchMessage, std::string> decode_body(std::string_view body) {
  if (body.size() > kMaxMessage) return std::unexpected(std::string("the launch message is too large"));
  auto json = common::json_parse(body);
  if (!json) return std::unexpected(json.error());
  auto argv = common::json_get_array(*json, "argv");
  if (!argv) return std::unexpected(argv.error());
  auto cwd = common::json_get_string(*json, "cwd");
  if (!cwd) return std::unexpected(cwd.error());
  LaunchMessage message{{}, *cwd};
  for (const auto& arg : argv->get()) {
    // One element that is not a string refuses the whole message.
    if (!arg.is_string()) return std::unexpected(std::string("invalid type for `argv`: expected strings"));
    message.argv.push_back(arg.get<std::string>());
  }
  return message;
}

bool peer_allowed(uid_t peer_uid, uid_t own_uid) { return peer_uid == own_uid; }

}  // namespace plexa::fw::single_instance
