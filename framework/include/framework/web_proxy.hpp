// How the web views reach the network: the proxy the program read from the
// desktop, as a plain value (text only, so that it can be handed to another
// process as it is).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace plexa::fw {

struct WebProxy {
  enum class Mode {
    // The web views ask the desktop's resolver themselves (where the
    // program reads no setting of its own).
    desktop,
    // The proxies below, and nothing of the desktop's.
    custom,
    // A setting that could not be read without doubt: the web views reach
    // nothing rather than go around the proxy it names.
    refused,
  };
  Mode mode = Mode::desktop;
  // custom: the proxy of every scheme without one of its own below, its user
  // name and password percent-encoded; empty: those go directly.
  std::string default_uri;
  // custom: a scheme ("https") and its proxy.
  std::vector<std::pair<std::string, std::string>> scheme_uris;
  // custom: the hosts reached directly (GIO's ignore-hosts forms: a host, a
  // domain, an address or a range, with or without a port).
  std::vector<std::string> ignore_hosts;
  // refused: why, naming no user name or password.
  std::string refusal;

  bool operator==(const WebProxy&) const = default;
};

// Every request through the one proxy at `uri`.
WebProxy web_proxy_through(std::string uri);

}  // namespace plexa::fw
