// The League client's event frames, read without building a document: one
// pass over the text checks it as the strict JSON reader would (grammar,
// UTF-8, nesting limit, finite numbers, nothing after the value) and finds
// the parts an event needs. Its `data` stays the client's own JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace plexa {

// A string of the frame: a view into its text, or its own decoded copy when
// the client wrote it with escapes.
class LcuFrameString {
 public:
  LcuFrameString() = default;
  explicit LcuFrameString(std::string_view view) : view_(view) {}
  explicit LcuFrameString(std::string decoded) : decoded_(std::move(decoded)), escaped_(true) {}
  std::string_view view() const { return escaped_ ? std::string_view(decoded_) : view_; }

 private:
  std::string_view view_;
  std::string decoded_;
  bool escaped_ = false;
};

// One event taken from the socket. Its views point into the frame's text:
// the frame outlives the event.
struct LcuEvent {
  LcuFrameString uri;
  // "Update" when the client sent none; "Delete" marks a deletion.
  LcuFrameString event_type{std::string_view("Update")};
  // The JSON text of "data", "null" when the client sent none.
  std::string_view data = "null";
  // data's "phase" when it is a string: the JSON string literal as the client
  // wrote it, and its value.
  std::string_view phase_literal;
  std::optional<LcuFrameString> phase;
};

// An event message: a JSON array of at least three elements whose first is
// the integer 8 and whose third is an object holding a string "uri" (a key
// written twice counts with its last value, as the JSON reader keeps it).
// Nothing otherwise, and nothing for text the JSON reader refuses.
std::optional<LcuEvent> lcu_parse_event(std::string_view text);

// An event of a session this program holds as JSON text (written by the
// JSON writer or taken from a frame); nothing when `data` is not JSON.
std::optional<LcuEvent> lcu_event_of(std::string_view uri, std::string_view event_type, std::string_view data);

}  // namespace plexa
