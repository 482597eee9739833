/*
 * Routes a page call to its command and sends back the outcome. The handler looks the command up
 * by name, then runs it on the calling thread or in a spawned task. Both ways end in
 * run_and_answer, which turns the result into a rejection or a reply of the matching kind.
 */
#include "lib/dispatch.hpp"

#include <fmt/format.h>

#include <type_traits>
#include <utility>
#include <variant>

#include "manifest/commands/commands.hpp"

namespace plexa {

namespace {

using commands::Answer;
using commands::CommandId;

void run_and_answer(const fw::App& app, CommandId id, const fw::Invoke& invoke) {
  const commands::CommandCall call{app, invoke.caller, invoke.responder};
  commands::CommandResult result = commands::command_run(id, call, {invoke.args, invoke.args_text, invoke.bytes_payload});
  if (!result) {
    invoke.responder.reject(std::move(result.error()));
    return;
  }
  // The branch is picked at compile time from the answer's type. A type that matches none would
  // still compile but send no reply, so a new kind of answer needs its own branch.
  std::visit(
      [&](auto&& answer) {
        using T = std::decay_t<decltype(answer)>;
        if constexpr (std::is_same_v<T, commands::Bytes>) {
          invoke.responder.resolve_bytes(std::move(answer));
        } else if constexpr (std::is_same_v<T, common::OrderedJson>) {
          invoke.responder.resolve_ordered(answer);
        } else if constexpr (std::is_same_v<T, common::Json>) {
          invoke.responder.resolve(std::move(answer));
        }
      },
      std::move(*result));
}

}  // namespace

void lib_invoke_handler(const fw::App& app, fw::Invoke invoke) {
  const std::optional<CommandId> id = commands::command_find(invoke.command);
  if (!id) {
    invoke.responder.reject(fmt::format("Command {} not found", invoke.command));
    return;
  }
  if (commands::command_info(*id).runs == commands::Runs::on_main) {
    run_and_answer(app, *id, invoke);
    return;
  }
  app.spawn_task([app, id = *id, invoke = std::move(invoke)] { run_and_answer(app, id, invoke); });
}

}  // namespace plexa
