// The pages' command arguments on any bytes: every argument type of the
// command table is decoded from the same text without a throw or a crash,
// and every refusal carries the dispatcher's text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "call_args_input.hpp"
#include "manifest/commands/args.hpp"

namespace {

using namespace plexa::commands;

template <class Type>
void decode_every_key(const CallArgs& args) {
  for (const std::string_view key : {"a", "rect", "req", "x"}) {
    const auto decoded = decode_arg(args, "fuzz_cmd", key, Type{});
    if (!decoded && !decoded.error().starts_with("invalid args `")) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  plexa::fuzz::with_call_args(data, size, [](const CallArgs& args) {
    decode_every_key<argtype::text>(args);
    decode_every_key<argtype::text_opt>(args);
    decode_every_key<argtype::boolean>(args);
    decode_every_key<argtype::number_opt>(args);
    decode_every_key<argtype::u64>(args);
    decode_every_key<argtype::i64>(args);
    decode_every_key<argtype::json>(args);
    decode_every_key<argtype::rect_opt>(args);
    decode_every_key<argtype::text_list_opt>(args);
    decode_every_key<argtype::pl_request>(args);
    (void)text_members(args.text, "req");
  });
  return 0;
}
