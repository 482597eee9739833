// Started components: exact arguments, a group of their own, the code of a
// signal they did not expect, and a work folder that outlives them.
#include <signal.h>

#include "app/app.hpp"
#include "child_process.hpp"
#include "platform/launcher.hpp"
#include "setup_fixture.hpp"

namespace plexa::setup::test {
namespace {

std::optional<int> wait_for(Child& child) {
  std::optional<int> code;
  plexa::test::eventually([&] {
    auto state = child.try_wait();
    if (state && *state) code = **state;
    return code.has_value();
  });
  return code;
}

using Components = Home;

TEST_F(Components, GetExactlyTheirArgumentsAndAGroupOfTheirOwn) {
  const fs::path out = root.path() / "args";
  auto child = Child::start_path("/bin/sh", {"-c", "printf '%s|' \"$@\" \"$(ps -o pgid= -p $$ | tr -d ' ')\" > \"$0\"",
                                             out.string(), "/D=/a b", "\"q\"", "$x"});
  ASSERT_TRUE(child);
  EXPECT_EQ(wait_for(*child), 0);
  EXPECT_EQ(plexa::test::read_file_text(out), "/D=/a b|\"q\"|$x|" + std::to_string(child->pid()) + "|");
  // Killed by someone else: 128 + the signal.
  auto killed = Child::start_path("/bin/sh", {"-c", "kill -9 $$"});
  ASSERT_TRUE(killed);
  EXPECT_EQ(wait_for(*killed), 128 + SIGKILL);
  EXPECT_EQ(Child::start_path(root.path() / "missing", {}).error(), ENOENT);
}

TEST_F(Components, TheWorkFolderOutlivesAComponentStartedFromIt) {
  WorkFolder work(tmp);
  const fs::path folder = *work.get();
  fs::copy_file("/bin/sleep", folder / "component");
  auto component = Child::start_path(folder / "component", {"3"});
  ASSERT_TRUE(component);
  // The setup itself has already ended.
  auto gone = Child::start_path("/bin/true", {});
  ASSERT_TRUE(gone);
  ASSERT_EQ(wait_for(*gone), 0);
  ASSERT_TRUE(platform::launch_detached("/bin/sh", app_cleanup_argv(gone->pid(), folder, std::nullopt, tmp)));
  for (;;) {
    // Looked at first: a component still running afterwards ran while it
    // was there.
    const bool folder_there = fs::exists(folder / "component");
    auto state = component->try_wait();
    ASSERT_TRUE(state);
    if (*state) break;
    ASSERT_TRUE(folder_there) << "removed while its component ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(plexa::test::eventually([&] { return !fs::exists(folder); }, std::chrono::seconds(60)));
}

}  // namespace
}  // namespace plexa::setup::test
