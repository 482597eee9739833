// Loopback ports for tests: one that refuses connections, and one for a
// program to listen on.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <random>

namespace plexa::test {

// Binds `socket` to loopback `port` (0: any); the port it is bound to, or 0
// when the bind failed.
inline std::uint16_t bind_loopback(int socket, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  socklen_t length = sizeof address;
  const bool bound = socket >= 0 && ::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  return bound ? ntohs(address.sin_port) : 0;
}

// Binds a probe socket to loopback `port` and lets it go at once; `port`, or
// 0 when the bind failed.
inline std::uint16_t probe_loopback_port(std::uint16_t port) {
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const std::uint16_t bound = bind_loopback(probe, port);
  if (probe >= 0) ::close(probe);
  return bound;
}

// A loopback port that refuses connections while this lives: a socket holds
// it bound and never listens, so a connection to it is refused and no other
// socket can be given it (a port let go at once could be handed to the next
// server that binds port 0, which would then receive the test's
// connections).
class RefusingLoopbackPort {
 public:
  RefusingLoopbackPort() : port_(bind_loopback(socket_, 0)) {}
  ~RefusingLoopbackPort() {
    if (socket_ >= 0) ::close(socket_);
  }
  RefusingLoopbackPort(const RefusingLoopbackPort&) = delete;
  RefusingLoopbackPort& operator=(const RefusingLoopbackPort&) = delete;

  // 0 when no port could be bound.
  std::uint16_t port() const { return port_; }

 private:
  int socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port_ = 0;
};

// A loopback port for a program started later to listen on. It lies below
// the range the kernel hands out for port 0 and for outgoing connections, so
// between this choice and the program's own bind no other process's
// listener or connection can be given it by chance, as a port-0 pick that
// is let go at once can be. It is free (not even lingering in TIME_WAIT) at
// the moment of the choice.
inline std::uint16_t program_listen_port() {
  int ephemeral_low = 32768;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low;
  const int low = 10000;
  const int high = std::max(low + 1000, ephemeral_low) - 1;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(low, high);
  for (;;) {
    if (const std::uint16_t port = probe_loopback_port(static_cast<std::uint16_t>(ports(pick)))) return port;
  }
}

}  // namespace plexa::test
