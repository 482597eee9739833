// connect_proxy: an HTTP proxy on loopback that only tunnels, for tests.
//
// A test build of plexa points the webviews that load remote pages at it
// (PLEXA_TEST_WEB_PROXY=http://127.0.0.1:<port>), and its web clients find
// it as the desktop's proxy (https_proxy=http://127.0.0.1:<port>). Each `CONNECT host:port`
// whose host:port was given with --route is answered "200 Connection
// established" and tunnelled to 127.0.0.1:<to>; every other target gets 403
// and every other method 405. TLS passes through untouched: the webview
// checks the double's certificate for the real host name.
//
//   connect_proxy --route plexa.test:443=40123 [--route HOST:PORT=TO ...]
//                 [--authorization "Basic ..."]
//
// With --authorization, a CONNECT without exactly that Proxy-Authorization
// header is answered 407 with a Basic challenge, and its connection closed.
//
// It prints one JSON line when ready, {"port":N}, then one line per request:
// {"connect":"host:port","allowed":true|false,"authorization":"..."}, the
// last the request's Proxy-Authorization header as sent ("" without one).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr std::size_t max_head = 8192;

std::map<std::string, unsigned short> routes;
// The Proxy-Authorization a CONNECT must carry; empty: none is asked for.
std::string required_authorization;
std::mutex output_mutex;

void say(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// The value of header `name` (lower case) in a request head; "" when absent.
std::string header_value(const std::string& head, const std::string& name) {
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
    const std::size_t colon = line.find(':');
    std::string key = line.substr(0, colon);
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (colon != std::string::npos && key == name) {
      const std::size_t value = line.find_first_not_of(' ', colon + 1);
      return value == std::string::npos ? "" : line.substr(value);
    }
    at = end;
  }
  return "";
}

// `text` as a JSON string's content; "?" for a text that would need escapes.
std::string json_safe(const std::string& text) {
  for (char c : text) {
    if (c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return "?";
  }
  return text;
}

int connect_loopback(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

// Copies both ways until either side ends.
void relay(int a, int b) {
  char buffer[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (got <= 0 || !send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(got))) return;
    }
  }
}

void serve(int client) {
  std::string head;
  char buffer[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < max_head) {
    const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
    if (got <= 0) {
      ::close(client);
      return;
    }
    head.append(buffer, static_cast<std::size_t>(got));
  }
  const std::size_t end = head.find("\r\n\r\n");
  const std::string line = head.substr(0, head.find("\r\n"));
  const std::size_t space = line.find(' ');
  const std::string method = line.substr(0, space);
  const std::string target =
      space == std::string::npos ? "" : line.substr(space + 1, line.find(' ', space + 1) - space - 1);
  if (end == std::string::npos || method != "CONNECT") {
    const char answer[] = "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, answer, sizeof answer - 1);
    ::close(client);
    return;
  }
  const auto route = routes.find(target);
  const std::string authorization = header_value(head.substr(0, end + 2), "proxy-authorization");
  say(std::string("{\"connect\":\"") + json_safe(target) + "\",\"allowed\":" +
      (route != routes.end() ? "true" : "false") + ",\"authorization\":\"" + json_safe(authorization) + "\"}");
  if (!required_authorization.empty() && authorization != required_authorization) {
    const char answer[] =
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"connect_proxy\"\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, answer, sizeof answer - 1);
    ::close(client);
    return;
  }
  const int upstream = route != routes.end() ? connect_loopback(route->second) : -1;
  if (upstream < 0) {
    const char answer[] = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    send_all(client, answer, sizeof answer - 1);
    ::close(client);
    return;
  }
  const char established[] = "HTTP/1.1 200 Connection established\r\n\r\n";
  // Bytes the client sent after the head already belong to the tunnel.
  const std::string early = head.substr(end + 4);
  if (send_all(client, established, sizeof established - 1) && send_all(upstream, early.data(), early.size())) {
    relay(client, upstream);
  }
  ::close(upstream);
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--authorization") {
      required_authorization = value;
      continue;
    }
    const std::size_t equals = value.rfind('=');
    if (flag != "--route" || equals == std::string::npos) {
      std::fprintf(stderr, "usage: connect_proxy --route HOST:PORT=TO [--route ...] [--authorization VALUE]\n");
      return 2;
    }
    routes[value.substr(0, equals)] = static_cast<unsigned short>(std::stoi(value.substr(equals + 1)));
  }
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 64) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("connect_proxy");
    return 1;
  }
  say("{\"port\":" + std::to_string(ntohs(address.sin_port)) + "}");
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(serve, client).detach();
  }
}
