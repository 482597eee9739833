#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "manifest/commands/args.hpp"
#include "common/json.hpp"

namespace plexa::fuzz {

// Reads a fuzz input as a command's arguments and hands them to `check`;
// an input that is not JSON is no call and is skipped. The arguments refer
// to the parsed value and the input, which live until `check` returns.
template <class Check>
void with_call_args(const std::uint8_t* data, std::size_t size, Check check) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto value = common::json_parse(text);
  if (!value) return;
  check(commands::CallArgs{*value, text});
}

}  // namespace plexa::fuzz
