/*
 * Builds the responders that carry an answer to its finish function, and turns command answers
 * into HTTP responses. Each responder holds its sink by shared_ptr, and the sink lets one answer
 * through; a later resolve, reject or respond has no effect and the caller is not told.
 */
#include "common/json.hpp"
#include "framework/backend.hpp"
#include "once_sink.hpp"

namespace plexa::fw {

// A derived struct rather than an alias, because a nested class declared in the responder can only
// be completed by a class definition.
struct InvokeResponder::Sink : OnceSink<IpcAnswer> {
  using OnceSink::OnceSink;
};
struct SchemeResponder::Sink : OnceSink<SchemeResponse> {
  using OnceSink::OnceSink;
};

InvokeResponder::InvokeResponder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

void InvokeResponder::resolve(common::Json value) const {
  sink_->answer({IpcAnswer::Kind::json, common::json_write(value)});
}

void InvokeResponder::resolve_ordered(const common::OrderedJson& value) const {
  sink_->answer({IpcAnswer::Kind::json, common::json_write(value)});
}

void InvokeResponder::resolve_bytes(std::vector<std::uint8_t> bytes) const {
  // The body is a std::string for every kind of answer, so the bytes are copied into one; zero
  // bytes survive because the length comes from the range.
  sink_->answer({IpcAnswer::Kind::bytes, std::string(bytes.begin(), bytes.end())});
}

void InvokeResponder::reject(std::string message) const {
  sink_->answer({IpcAnswer::Kind::rejection, std::move(message)});
}

bool InvokeResponder::answered() const { return sink_->answered(); }

SchemeResponder::SchemeResponder(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

void SchemeResponder::respond(SchemeResponse response) const { sink_->answer(std::move(response)); }

InvokeResponder make_invoke_responder(std::function<void(IpcAnswer)> finish) {
  // When the last reference to the sink goes, its destructor sends this rejection on the thread
  // that dropped it.
  return InvokeResponder(std::make_shared<InvokeResponder::Sink>(
      std::move(finish), IpcAnswer{IpcAnswer::Kind::rejection, "the command was dropped unanswered"}));
}

SchemeResponder make_scheme_responder(std::function<void(SchemeResponse)> finish) {
  return SchemeResponder(std::make_shared<SchemeResponder::Sink>(
      std::move(finish), SchemeResponse{500, {{"Content-Type", "text/plain"}}, "the request was dropped unanswered"}));
}

// The page script reads the kind back from this form: a status of 400 makes it reject with the
// body text, application/octet-stream makes it return an ArrayBuffer, and anything else is parsed
// as JSON.
SchemeResponse ipc_http_response(const IpcAnswer& answer) {
  SchemeResponse response;
  switch (answer.kind) {
    case IpcAnswer::Kind::json:
      response.headers.emplace_back("Content-Type", "application/json");
      break;
    case IpcAnswer::Kind::bytes:
      response.headers.emplace_back("Content-Type", "application/octet-stream");
      break;
    case IpcAnswer::Kind::rejection:
      response.status = 400;
      response.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      break;
  }
  // The pages' origin differs from ipc://localhost; the answer is readable
  // by the caller only with this header. Who may call what is decided by the
  // authority check, not by CORS.
  response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  response.body = answer.body;
  return response;
}

}  // namespace plexa::fw
