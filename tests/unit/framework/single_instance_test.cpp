#include "framework/internal/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>

#include "env_guard.hpp"
#include "fixture.hpp"
#include "temp_dir.hpp"

namespace plexa::fw {
namespace {

using namespace single_instance;

TEST(SingleInstanceCodec, RoundTripAndRefusals) {
  auto frame = encode({{"/usr/bin/plexa", "--flag", "ünï"}, "/home/u"});
  ASSERT_TRUE(frame);
  const std::size_t length =
      (static_cast<unsigned char>((*frame)[2]) << 8) | static_cast<unsigned char>((*frame)[3]);
  EXPECT_EQ(length, frame->size() - 4);
  auto decoded = decode_body(frame->substr(4));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->argv, (std::vector<std::string>{"/usr/bin/plexa", "--flag", "ünï"}));
  EXPECT_EQ(decoded->cwd, "/home/u");

  EXPECT_FALSE(encode({{std::string(kMaxMessage, 'x')}, "/"}));
  for (const std::string bad : {"", "{", "[]", R"({"argv":"x","cwd":"/"})", R"({"argv":[1],"cwd":"/"})",
                                R"({"argv":[]})", "{\"argv\":[],\"cwd\":\"/\"} trailing"}) {
    EXPECT_FALSE(decode_body(bad)) << bad;
  }
}

TEST(SingleInstancePeer, OnlyTheSameUser) {
  EXPECT_TRUE(peer_allowed(1000, 1000));
  EXPECT_FALSE(peer_allowed(0, 1000));
  EXPECT_FALSE(peer_allowed(1001, 1000));
}

TEST(SingleInstancePath, RuntimeFolderOrPrivateTmpFolder) {
  plexa::test::TempDir dir;
  {
    plexa::test::EnvGuard runtime;
    runtime.set("XDG_RUNTIME_DIR", dir.path().string());
    EXPECT_EQ(*socket_path("com.plexa.app"), dir.path() / "com.plexa.app.sock");
    EXPECT_FALSE(socket_path("../evil"));
    EXPECT_FALSE(socket_path(""));
  }
  plexa::test::EnvGuard runtime;
  runtime.set("XDG_RUNTIME_DIR", "");
  auto fallback = socket_path("com.plexa.app");
  ASSERT_TRUE(fallback) << fallback.error();
  EXPECT_EQ(fallback->parent_path(), "/tmp/plexa-" + std::to_string(getuid()));
  struct stat info {};
  ASSERT_EQ(::stat(fallback->parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
}

int connect_to(const std::filesystem::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

// The launches an instance is handed, as its listener receives them.
struct Received {
  std::mutex mutex;
  std::vector<LaunchMessage> messages;

  std::function<void(LaunchMessage)> handler() {
    return [this](LaunchMessage message) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(message));
    };
  }
  // What came, once something came (or a generous limit passed).
  std::vector<LaunchMessage> once_any() {
    for (int i = 0; i < 500; ++i) {
      {
        std::lock_guard lock(mutex);
        if (!messages.empty()) break;
      }
      ::usleep(10000);
    }
    std::lock_guard lock(mutex);
    return messages;
  }
};

TEST(SingleInstanceSocket, MalformedInputIsIgnoredAndTheListenerKeepsRunning) {
  plexa::test::TempDir dir;
  const auto path = dir.path() / "app.sock";
  Received received;
  Instance primary(path);
  ASSERT_EQ(primary.claim({{"first"}, "/"}), Claim::primary);
  primary.serve(received.handler());

  const std::string oversized = "\x7f\xff\xff\xff";
  const std::string not_json = std::string("\0\0\0\5", 4) + "hello";
  for (const std::string& garbage : {oversized, not_json, std::string("\0\0", 2)}) {
    const int fd = connect_to(path);
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }
  Instance second(path);
  EXPECT_EQ(second.claim({{"second", "--x"}, "/work"}), Claim::forwarded);
  const auto messages = received.once_any();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].argv, (std::vector<std::string>{"second", "--x"}));
  EXPECT_EQ(messages[0].cwd, "/work");
}

void leave_stale_socket(const std::filesystem::path& path) {
  // A socket bound and closed without unlinking, as a crashed instance leaves it.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

TEST(SingleInstanceSocket, StaleSocketFileIsReplaced) {
  plexa::test::TempDir dir;
  const auto path = dir.path() / "app.sock";
  leave_stale_socket(path);
  Instance primary(path);
  EXPECT_EQ(primary.claim({{"a"}, "/"}), Claim::primary);
}

// A launch that only hands over reaches the running instance, and where none
// runs (a crashed one's socket file left or not) it becomes none itself.
TEST(SingleInstanceSocket, HandOverReachesTheRunningInstanceAndNeverBecomesIt) {
  plexa::test::TempDir dir;
  const auto path = dir.path() / "app.sock";
  Instance quitter(path);
  EXPECT_EQ(quitter.hand_over({{"plexa", "--quit"}, "/"}), false);
  leave_stale_socket(path);
  EXPECT_EQ(quitter.hand_over({{"plexa", "--quit"}, "/"}), false);

  Received received;
  Instance primary(path);
  ASSERT_EQ(primary.claim({{"first"}, "/"}), Claim::primary);
  primary.serve(received.handler());
  EXPECT_EQ(quitter.hand_over({{"plexa", "--quit"}, "/"}), true);
  const auto messages = received.once_any();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].argv, (std::vector<std::string>{"plexa", "--quit"}));
}

// Two launches at the same moment: exactly one becomes the instance, the
// other hands its command line to it, whether or not a crashed instance left
// its socket file behind.
TEST(SingleInstanceSocket, TwoLaunchesAtOnceMakeOneInstance) {
  constexpr int kRounds = 300;
  for (const bool stale : {false, true}) {
    plexa::test::TempDir dir;
    int failed_rounds = 0;
    std::string first_failure;
    for (int round = 0; round < kRounds; ++round) {
      const auto path = dir.path() / ("app-" + std::to_string(round) + ".sock");
      if (stale) leave_stale_socket(path);
      std::atomic<int> received{0};
      std::expected<Claim, std::string> claims[2];
      std::unique_ptr<Instance> instances[2];
      std::latch start(2);
      std::vector<std::jthread> launches;
      for (int i = 0; i < 2; ++i) {
        launches.emplace_back([&, i] {
          instances[i] = std::make_unique<Instance>(path);
          start.arrive_and_wait();
          claims[i] = instances[i]->claim({{"launch", std::to_string(i)}, "/"});
          if (claims[i] == Claim::primary) instances[i]->serve([&](LaunchMessage) { ++received; });
        });
      }
      launches.clear();
      const int primaries = (claims[0] == Claim::primary) + (claims[1] == Claim::primary);
      const int forwarded = (claims[0] == Claim::forwarded) + (claims[1] == Claim::forwarded);
      bool handed_over = primaries == 1 && forwarded == 1;
      for (int wait = 0; handed_over && received == 0 && wait < 1000; ++wait) ::usleep(10000);
      handed_over = handed_over && received == 1;
      if (!handed_over && failed_rounds++ == 0) {
        first_failure = "round " + std::to_string(round) + ": " +
                        (claims[0] ? std::to_string(static_cast<int>(*claims[0])) : claims[0].error()) + " / " +
                        (claims[1] ? std::to_string(static_cast<int>(*claims[1])) : claims[1].error());
      }
    }
    EXPECT_EQ(failed_rounds, 0) << (stale ? "with a stale socket: " : "without a socket: ") << first_failure
                                << " (0 primary, 1 forwarded)";
  }
}

// The lock is held but nobody listens (an instance that hangs while it
// starts): a launch neither takes the socket over nor runs as a second copy.
TEST(SingleInstanceSocket, AHeldLockWithoutAListenerFailsTheClaim) {
  plexa::test::TempDir dir;
  const auto path = dir.path() / "app.sock";
  leave_stale_socket(path);
  const int lock = ::open((path.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  Instance late(path);
  const auto claim = late.claim({{"late"}, "/"});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("does not answer"), std::string::npos) << claim.error();
  ::close(lock);
  EXPECT_EQ(late.claim({{"late"}, "/"}), Claim::primary);
}

TEST(SingleInstanceApp, SecondLaunchReachesTheHandlerOnTheMainThread) {
  plexa::test::TempDir dir;
  plexa::test::EnvGuard runtime;
  runtime.set("XDG_RUNTIME_DIR", dir.path().string());
  std::vector<std::string> seen_argv;
  AppBuilder builder;
  builder.single_instance(
      [&](const App&, const std::vector<std::string>& argv, const std::string&) { seen_argv = argv; });
  auto first = headless::Driver::create(std::move(builder), test::test_context());
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->start());

  AppBuilder again;
  again.single_instance([](const App&, const std::vector<std::string>&, const std::string&) {});
  auto second = headless::Driver::create(std::move(again), test::test_context());
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->start());
  EXPECT_EQ(second->exit_code(), 0);
  ASSERT_TRUE(first->run_until([&] { return !seen_argv.empty(); }));
  EXPECT_FALSE(first->exit_code());
}

}  // namespace
}  // namespace plexa::fw
