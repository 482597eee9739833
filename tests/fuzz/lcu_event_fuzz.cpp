// The League client's event frames on any bytes: the frame reader never
// throws or crashes, takes exactly the frames the JSON reader takes that have
// an event's shape, and finds the parts the JSON reader's document holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json.hpp"
#include "league/lcu/event_frame.hpp"

namespace {

using plexa::common::Json;

void check(bool holds) {
  if (!holds) std::abort();
}

// The event the JSON reader's document describes, nothing when it is none.
const Json* event_body(const Json& frame) {
  if (!frame.is_array() || frame.size() < 3 || !frame[0].is_number_integer() || frame[0] != 8) return nullptr;
  const Json& body = frame[2];
  if (!body.is_object() || !body.contains("uri") || !body["uri"].is_string()) return nullptr;
  return &body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto event = plexa::lcu_parse_event(text);
  const auto document = plexa::common::json_parse(text);
  const Json* body = document ? event_body(*document) : nullptr;
  check(event.has_value() == (body != nullptr));
  if (!event) return 0;

  check(event->uri.view() == (*body)["uri"].get<std::string>());
  const auto type = body->find("eventType");
  check(event->event_type.view() == (type != body->end() && type->is_string() ? type->get<std::string>() : "Update"));
  const auto session = plexa::common::json_parse(event->data);
  check(session.has_value());
  check(*session == body->value("data", Json()));
  const auto phase = session->is_object() ? session->find("phase") : session->end();
  const bool has_phase = session->is_object() && phase != session->end() && phase->is_string();
  check(event->phase.has_value() == has_phase);
  if (has_phase) {
    check(event->phase->view() == phase->get<std::string>());
    check(plexa::common::json_parse(event->phase_literal) == *phase);
  }
  return 0;
}
