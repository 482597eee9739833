// The pages' commands, generated from commands.def: their ids and table
// data, argument structs, body declarations, and the one entry that decodes
// a call's arguments and runs its body.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "manifest/commands/args.hpp"
#include "common/json.hpp"
#include "framework/app.hpp"

namespace plexa::commands {

enum class Runs {
  on_main,  // decoded and run inside the dispatcher call, on the main thread
  on_pool,  // decoded and run as a task on the shared pool
};

enum class CommandId : std::uint8_t {
#define PLEXA_COMMAND(name, ...) name,
#define PLEXA_ARG(...)
#define PLEXA_END(name)
#include "manifest/commands/commands.def"
#undef PLEXA_COMMAND
#undef PLEXA_ARG
#undef PLEXA_END
};

struct CommandInfo {
  std::string_view name;
  Runs runs;
  // Places in the group permissions (1-based; 0 = not a member).
  unsigned app_pos;
  unsigned overlay_pos;
};

// Every command, in the table's order (strictly ascending by name, checked
// in commands.cpp); indexed by CommandId.
inline constexpr std::array command_table = {
#define PLEXA_COMMAND(name, Type, runs, app_pos, overlay_pos) CommandInfo{#name, Runs::runs, app_pos, overlay_pos},
#define PLEXA_ARG(...)
#define PLEXA_END(name)
#include "manifest/commands/commands.def"
#undef PLEXA_COMMAND
#undef PLEXA_ARG
#undef PLEXA_END
};

inline constexpr std::size_t command_count = command_table.size();

constexpr const CommandInfo& command_info(CommandId id) { return command_table[static_cast<std::size_t>(id)]; }

// The command named exactly `name`: same length, same bytes.
std::optional<CommandId> command_find(std::string_view name);

// ---- arguments and bodies --------------------------------------------------

#define PLEXA_COMMAND(name, Type, ...) struct Type##Args {
#define PLEXA_ARG(field, key, type) argtype::type::value field{};
#define PLEXA_END(name) \
  }                     \
  ;
#include "manifest/commands/commands.def"
#undef PLEXA_COMMAND
#undef PLEXA_ARG
#undef PLEXA_END

// What a body knows of its call: the application, the calling page and the
// call's responder (absent when a body runs outside a page's call).
struct CommandCall {
  fw::App app;
  fw::InvokeCaller caller;
  std::optional<fw::InvokeResponder> responder;
};

using Bytes = std::vector<std::uint8_t>;
// The body has kept the call's responder and answers it later, so that no
// thread waits for the answer.
struct Deferred {};
// A JSON value (`null` when the command has none; an OrderedJson keeps the
// keys in the order the record declares them), raw bytes, which the page
// receives as an ArrayBuffer, or an answer still to come.
using Answer = std::variant<common::Json, common::OrderedJson, Bytes, Deferred>;
// The answer, or the text the page's call is rejected with.
using CommandResult = std::expected<Answer, std::string>;

// One body per command, defined by the module that serves it.
#define PLEXA_COMMAND(name, Type, ...) CommandResult cmd_##name(const CommandCall& call, const Type##Args& args);
#define PLEXA_ARG(...)
#define PLEXA_END(name)
#include "manifest/commands/commands.def"
#undef PLEXA_COMMAND
#undef PLEXA_ARG
#undef PLEXA_END

// Decodes the arguments of command `id` from `args` in table order and runs
// its body on the calling thread: the first argument that cannot be decoded
// rejects the call and the body does not run.
CommandResult command_run(CommandId id, const CommandCall& call, const CallArgs& args);

}  // namespace plexa::commands
