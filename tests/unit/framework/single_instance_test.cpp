#include "framework/internal/single_instance.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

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

TEST(SingleInstanceSocket, MalformedInputIsIgnoredAndTheListenerKeepsRunning) {
  plexa::test::TempDir dir;
  const auto path = dir.path() / "app.sock";
  std::mutex mutex;
  std::vector<LaunchMessage> received;
  Instance primary(path, [&](LaunchMessage message) {
    std::lock_guard lock(mutex);
    received.push_back(std::move(message));
  });
  ASSERT_EQ(primary.claim({{"first"}, "/"}), Claim::primary);

  const std::string oversized = "\x7f\xff\xff\xff";
  const std::string not_json = std::string("\0\0\0\5", 4) + "hello";
  for (const std::string& garbage : {oversized, not_json, std::string("\0\0", 2)}) {
    const int fd = connect_to(path);
    ASSERT_EQ(::write(fd, garbage.data(), garbage.size()), static_cast<ssize_t>(garbage.size()));
    ::close(fd);
  }
  Instance second(path, [](LaunchMessage) {});
  EXPECT_EQ(second.claim({{"second", "--x"}, "/work"}), Claim::forwarded);
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(mutex);
      if (!received.empty()) break;
    }
    ::usleep(10000);
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].argv, (std::vector<std::string>{"second", "--x"}));
  EXPECT_EQ(received[0].cwd, "/work");
}

TEST(SingleInstanceSocket, StaleSocketFileIsReplaced) {
  plexa::test::TempDir dir;
  const auto path = dir.path() / "app.sock";
  {
    // A socket bound and closed without unlinking: nobody listens there.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }
  Instance primary(path, [](LaunchMessage) {});
  EXPECT_EQ(primary.claim({{"a"}, "/"}), Claim::primary);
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
