#include "framework/internal/single_instance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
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

TEST(SingleInstancePath, TheSessionsRuntimeFolderFirst) {
  plexa::test::TempDir dir;
  const Places places{dir.path().string(), dir.path() / "no-user-runtime", dir.path() / "data", dir.path(), "box",
                      ::getuid()};
  const auto place = socket_path("com.plexa.app", places);
  ASSERT_TRUE(place) << place.error();
  EXPECT_EQ(place->path, dir.path() / "com.plexa.app.sock");
  EXPECT_EQ(place->note, "");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
  for (const std::string bad : {"../evil", "", ".", ".."}) EXPECT_FALSE(socket_path(bad, places)) << bad;

  plexa::test::EnvGuard runtime;
  runtime.set("XDG_RUNTIME_DIR", dir.path().string());
  EXPECT_EQ(socket_path("com.plexa.app")->path, dir.path() / "com.plexa.app.sock");
}

// The folder another user made first, as in /tmp/plexa-<uid>: owned by
// another uid and open to all.
void make_taken(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::filesystem::permissions(folder, std::filesystem::perms::all);
  ASSERT_EQ(::chown(folder.c_str(), 4242, 4242), 0);
}

bool private_to_this_user(const std::filesystem::path& folder) {
  struct stat info {};
  return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == ::getuid() &&
         (info.st_mode & 0777) == 0700;
}

// Without a runtime folder the socket goes to a private folder that no other
// user can take first, named through a link in the user's own data folder:
// a second launch finds the same one, a folder another user made at the
// predictable /tmp/plexa-<uid> or at the link's old place changes nothing,
// and a home of any length keeps the socket's path within its limit.
TEST(SingleInstancePath, WithoutARuntimeFolderAPrivateFolderNamedFromTheHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes folders of another user: needs root";
  plexa::test::TempDir dir;
  const auto temp = dir.path() / "tmp";
  std::filesystem::create_directories(temp);
  make_taken(temp / ("plexa-" + std::to_string(::getuid())));
  const Places places{"", dir.path() / "run-user", dir.path() / "data", temp, "box", ::getuid()};

  const auto first = socket_path("plexa-app", places);
  ASSERT_TRUE(first) << first.error();
  const auto folder = first->path.parent_path();
  EXPECT_EQ(folder.parent_path(), temp);
  EXPECT_TRUE(folder.filename().string().starts_with("plexa-app-")) << folder;
  EXPECT_EQ(first->path.filename(), "plexa-app.sock");
  EXPECT_TRUE(private_to_this_user(folder)) << folder;
  EXPECT_EQ(first->note, "no XDG_RUNTIME_DIR: the single-instance socket is at " + first->path.string());
  EXPECT_EQ(std::filesystem::read_symlink(dir.path() / "data" / "plexa-app" / "runtime-box"), folder);

  // The first start and a second launch meet there.
  const auto again = socket_path("plexa-app", places);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->path, first->path);
  Instance primary(first->path);
  ASSERT_EQ(primary.claim({{"first"}, "/"}), Claim::primary);
  Instance second(again->path);
  EXPECT_EQ(second.claim({{"second"}, "/"}), Claim::forwarded);

  // Another machine with the same home has a folder of its own.
  Places other_host = places;
  other_host.host = "other";
  const auto elsewhere = socket_path("plexa-app", other_host);
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  EXPECT_NE(elsewhere->path.parent_path(), folder);

  // The named folder gone (a restart cleared the temporary folder) and made
  // again by another user: a fresh private folder is named instead.
  std::filesystem::remove_all(elsewhere->path.parent_path());
  make_taken(elsewhere->path.parent_path());
  const auto renamed = socket_path("plexa-app", other_host);
  ASSERT_TRUE(renamed) << renamed.error();
  EXPECT_NE(renamed->path.parent_path(), elsewhere->path.parent_path());
  EXPECT_TRUE(private_to_this_user(renamed->path.parent_path()));
  EXPECT_EQ(socket_path("plexa-app", other_host)->path, renamed->path);

  // A home far longer than a socket's path may be.
  Places long_home = places;
  long_home.user_data = dir.path() / std::string(200, 'h');
  const auto deep = socket_path("plexa-app", long_home);
  ASSERT_TRUE(deep) << deep.error();
  Instance far(deep->path);
  EXPECT_EQ(far.claim({{"far"}, "/"}), Claim::primary);

  // The user's runtime folder of the login manager comes first when it is
  // this user's and private, never when another user made it.
  std::filesystem::create_directories(places.user_runtime);
  std::filesystem::permissions(places.user_runtime, std::filesystem::perms::owner_all);
  EXPECT_EQ(socket_path("plexa-app", places)->path, places.user_runtime / "plexa-app.sock");
  std::filesystem::remove(places.user_runtime);
  make_taken(places.user_runtime);
  EXPECT_EQ(socket_path("plexa-app", places)->path, first->path);
}

// No runtime folder and no data folder to hold the link (none, or one that
// cannot be made): the instance still gets a private folder, which nothing
// names; the note says so, and no launch finds it.
TEST(SingleInstancePath, WithoutARuntimeFolderOrADataFolderAPrivateFolderThatNothingNames) {
  plexa::test::TempDir dir;
  const auto temp = dir.path() / "tmp";
  std::filesystem::create_directories(temp);
  std::ofstream(dir.path() / "a-file") << "not a folder";
  struct Case {
    const char* name;
    std::expected<std::filesystem::path, std::string> user_data;
    std::string why;
  };
  const Case cases[] = {
      {"no home", std::unexpected(std::string("no home")), "no home"},
      {"a data folder that cannot be made", dir.path() / "a-file",
       (dir.path() / "a-file" / "plexa-app").string() + " cannot be made: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Places places{"", dir.path() / "run-user", c.user_data, temp, "box", ::getuid()};
    const auto place = socket_path("plexa-app", places);
    ASSERT_TRUE(place) << place.error();
    const auto folder = place->path.parent_path();
    EXPECT_EQ(folder.parent_path(), temp);
    EXPECT_TRUE(private_to_this_user(folder)) << folder;
    EXPECT_EQ(place->note, "no XDG_RUNTIME_DIR, and no data folder to note the socket in (" + c.why +
                               "): the single-instance socket is at " + place->path.string() +
                               ", where no later launch finds it, so each launch runs a Plexa of its own");
    EXPECT_FALSE(find_socket_path("plexa-app", places));
    Instance primary(place->path);
    EXPECT_EQ(primary.claim({{"first"}, "/"}), Claim::primary);
  }
}

// Looking for a running instance makes nothing: no data folder, link,
// private folder, lock or socket, wherever it looks.
TEST(SingleInstancePath, LookingForARunningInstanceMakesNothing) {
  plexa::test::TempDir dir;
  const auto temp = dir.path() / "tmp";
  std::filesystem::create_directories(temp);
  const Places linked{"", dir.path() / "run-user", dir.path() / "data", temp, "box", ::getuid()};
  EXPECT_FALSE(find_socket_path("plexa-app", linked));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "data"));
  EXPECT_TRUE(std::filesystem::is_empty(temp));

  // A link made by a running instance leads to its folder.
  const auto place = socket_path("plexa-app", linked);
  ASSERT_TRUE(place) << place.error();
  EXPECT_EQ(find_socket_path("plexa-app", linked), place->path);

  // With the session's runtime folder: nothing there after a hand-over that
  // found nobody.
  const auto runtime = dir.path() / "runtime";
  std::filesystem::create_directories(runtime);
  const Places session{runtime.string(), dir.path() / "run-user", dir.path() / "data", temp, "box",
                       ::getuid()};
  const auto socket = find_socket_path("plexa-app", session);
  ASSERT_TRUE(socket);
  EXPECT_EQ(Instance(*socket).hand_over({{"plexa", "--quit"}, "/"}), false);
  EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

// Launches at once, the first ever or the first after the named folder went:
// they all name one folder.
TEST(SingleInstancePath, LaunchesAtOnceAgreeOnTheFolder) {
  plexa::test::TempDir dir;
  for (int round = 0; round < 50; ++round) {
    const Places places{"", dir.path() / "run-user", dir.path() / ("data-" + std::to_string(round)), dir.path(),
                        "box", ::getuid()};
    std::expected<SocketPlace, std::string> places_found[4];
    std::latch start(4);
    std::vector<std::jthread> launches;
    for (int i = 0; i < 4; ++i) {
      launches.emplace_back([&, i] {
        start.arrive_and_wait();
        places_found[i] = socket_path("plexa-app", places);
      });
    }
    launches.clear();
    for (const auto& found : places_found) {
      ASSERT_TRUE(found) << found.error();
      EXPECT_EQ(found->path, places_found[0]->path) << "round " << round;
    }
  }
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

// The running instance takes only its own user's launches, and tells one it
// refuses so: the launch fails with the reason instead of thinking it was
// taken. An instance of an earlier version, which answers nothing, takes
// the launch as it always did.
TEST(SingleInstanceSocket, ALaunchTheRunningInstanceRefusesFailsWithTheReason) {
  plexa::test::TempDir dir;
  const auto path = dir.path() / "app.sock";
  Received received;
  Instance someone_else(path, ::getuid() + 1);
  ASSERT_EQ(someone_else.claim({{"first"}, "/"}), Claim::primary);
  someone_else.serve(received.handler());
  const std::string refused = "the running instance belongs to another user and refused this launch";
  Instance quitter(path);
  const auto handed = quitter.hand_over({{"plexa", "--quit"}, "/"});
  ASSERT_FALSE(handed);
  EXPECT_EQ(handed.error(), refused);
  const auto claimed = quitter.claim({{"plexa"}, "/"});
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error(), refused);
  {
    std::lock_guard lock(received.mutex);
    EXPECT_TRUE(received.messages.empty());
  }

  // An earlier version: it reads the launch and closes without a word.
  const auto earlier = dir.path() / "earlier.sock";
  const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, earlier.c_str());
  ASSERT_EQ(::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listening, 1), 0);
  const int lock = ::open((earlier.string() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  std::jthread old_instance([&] {
    const int client = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
    unsigned char prefix[4];
    ASSERT_EQ(::recv(client, prefix, sizeof(prefix), MSG_WAITALL), 4);
    std::string body((std::size_t{prefix[2]} << 8) | prefix[3], '\0');
    ASSERT_EQ(::recv(client, body.data(), body.size(), MSG_WAITALL), static_cast<ssize_t>(body.size()));
    ::close(client);
  });
  EXPECT_EQ(Instance(earlier).hand_over({{"plexa", "--quit"}, "/"}), true);
  old_instance.join();
  ::close(listening);
  ::close(lock);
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
