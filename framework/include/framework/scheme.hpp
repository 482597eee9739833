// Custom URI schemes served by the host, answered asynchronously.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace plexa::fw {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct SchemeRequest {
  std::string method;
  std::string uri;   // the whole request URI
  std::string path;  // its path, percent-encoding kept
  Headers headers;
  std::string body;
  std::string webview_label;
};

struct SchemeResponse {
  int status = 200;
  Headers headers;
  std::string body;
};

// Copies share one request; the first answer wins; any thread. A request
// dropped unanswered gets a 500 answer.
class SchemeResponder {
 public:
  struct Sink;
  explicit SchemeResponder(std::shared_ptr<Sink> sink);
  void respond(SchemeResponse response) const;

 private:
  std::shared_ptr<Sink> sink_;
};

}  // namespace plexa::fw
