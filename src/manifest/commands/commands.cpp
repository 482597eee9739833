/*
 * Turns a command name into an id and runs the command behind it. The rows of commands.def are
 * expanded here twice: first into one decoder per command, then into the switch that joins each
 * decoder to its body. command_find supplies an id, command_run selects the case, and run_body
 * either passes on the decoder's rejection or calls the body.
 */
#include "manifest/commands/commands.hpp"

#include <algorithm>
#include <utility>

namespace plexa::commands {

namespace {

// ---- checks of the table ---------------------------------------------------

constexpr bool names_strictly_ascending() {
  for (std::size_t i = 1; i < command_count; ++i) {
    if (!(command_table[i - 1].name < command_table[i].name)) {
      return false;
    }
  }
  return true;
}

// The members' places of one group permission are exactly 1..n, each once.
template <unsigned CommandInfo::*Pos>
constexpr bool places_are_a_sequence() {
  std::array<unsigned, command_count + 1> seen{};
  unsigned members = 0;
  for (const CommandInfo& c : command_table) {
    const unsigned pos = c.*Pos;
    if (pos > command_count) {
      return false;
    }
    if (pos != 0) {
      ++members;
      ++seen[pos];
    }
  }
  // With n members, finding each of 1..n exactly once leaves no member for a higher place. Places
  // 1, 2, 4 fail because seen[3] is 0; places 1, 2, 2 fail because seen[2] is 2.
  for (unsigned pos = 1; pos <= members; ++pos) {
    if (seen[pos] != 1) {
      return false;
    }
  }
  return true;
}

static_assert(names_strictly_ascending(), "commands.def: rows must be in strictly ascending order of name");
static_assert(places_are_a_sequence<&CommandInfo::app_pos>(),
              "commands.def: the app_pos column must number its members 1..n without gaps or repeats");
static_assert(places_are_a_sequence<&CommandInfo::overlay_pos>(),
              "commands.def: the overlay_pos column must number its members 1..n without gaps or repeats");

// ---- argument decoders -----------------------------------------------------

// decode_<name>(args): the argument struct, or the rejection text of the
// first argument (in table order) that cannot be decoded.
#define PLEXA_COMMAND(name, Type, ...)                                                         \
  std::expected<Type##Args, std::string> decode_##name([[maybe_unused]] const CallArgs& args) { \
    [[maybe_unused]] constexpr std::string_view command = #name;                               \
    Type##Args out;
// Each argument row adds one step to the function that the command row opened, so the steps run in
// row order and the first failure returns, dropping the partly filled struct.
#define PLEXA_ARG(field, key, type)                                  \
  if (auto value = decode_arg(args, command, #key, argtype::type{})) { \
    out.field = std::move(*value);                                   \
  } else {                                                           \
    return std::unexpected(std::move(value.error()));                \
  }
#define PLEXA_END(name) \
  return out;           \
  }
#include "manifest/commands/commands.def"
#undef PLEXA_COMMAND
#undef PLEXA_ARG
#undef PLEXA_END

template <class Args>
CommandResult run_body(std::expected<Args, std::string> args, const CommandCall& call,
                       CommandResult (*body)(const CommandCall&, const Args&)) {
  if (!args) {
    return std::unexpected(std::move(args.error()));
  }
  return body(call, *args);
}

}  // namespace

std::optional<CommandId> command_find(std::string_view name) {
  const auto* it = std::ranges::lower_bound(command_table, name, {}, &CommandInfo::name);
  // lower_bound gives the first row not less than name, which may be a different name or the end,
  // so equality must still be tested.
  if (it == command_table.end() || it->name != name) {
    return std::nullopt;
  }
  // The row's position is its id, because the enumerators and the table are generated from the
  // same rows in the same order.
  return static_cast<CommandId>(it - command_table.begin());
}

CommandResult command_run(CommandId id, const CommandCall& call, const CallArgs& args) {
  switch (id) {
#define PLEXA_COMMAND(name, ...) \
  case CommandId::name:          \
    return run_body(decode_##name(args), call, &cmd_##name);
#define PLEXA_ARG(...)
#define PLEXA_END(name)
#include "manifest/commands/commands.def"
#undef PLEXA_COMMAND
#undef PLEXA_ARG
#undef PLEXA_END
  }
  // Getting here is undefined behaviour, so id must be a real enumerator, such as one that
  // command_find returned.
  std::unreachable();
}

}  // namespace plexa::commands
