// Page-to-host commands: a page calls a named command with one JSON object of
// arguments and receives exactly one answer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "framework/context.hpp"

namespace plexa::fw {

// The answer side of one call. Copies share one call: the first answer wins,
// later ones are ignored. Callable from any thread. A call whose last copy is
// dropped unanswered is rejected with "the command was dropped unanswered".
class InvokeResponder {
 public:
  struct Sink;
  explicit InvokeResponder(std::shared_ptr<Sink> sink);
  void resolve(common::Json value) const;
  // Keys in the order the value was built.
  void resolve_ordered(const common::OrderedJson& value) const;
  // Raw bytes: the page receives an ArrayBuffer.
  void resolve_bytes(std::vector<std::uint8_t> bytes) const;
  void reject(std::string message) const;
  bool answered() const;

 private:
  std::shared_ptr<Sink> sink_;
};

struct Invoke {
  std::string command;
  common::Json args = common::Json::object();
  // The arguments as the page sent them (empty when it sent none). `args`
  // keeps the last value of a key written twice in one object; the text
  // still shows both.
  std::string args_text;
  // The body was not a JSON object (not JSON, another JSON value, or nested
  // deeper than the reader goes): the page sent bytes, not named arguments.
  // `args` is then null and `args_text` holds the body.
  bool bytes_payload = false;
  InvokeCaller caller;
  InvokeResponder responder;
};

}  // namespace plexa::fw
