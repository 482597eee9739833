// What the framework tells of the desktop (monitors) and lets a program decide
// about a window's keys, on the headless backend.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace plexa::fw {
namespace {

using test::started;
using test::window_named;

Monitor monitor(std::string name, std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  Monitor m;
  m.name = std::move(name);
  m.position = {x, y};
  m.size = {width, height};
  m.work_area_position = m.position;
  m.work_area_size = m.size;
  return m;
}

TEST(Monitors, ThePrimaryOneHoldsTheDesktopsOrigin) {
  auto driver = started(AppBuilder());
  const App& app = driver.app();
  // Nothing known yet.
  EXPECT_EQ(app.monitors()->size(), 0u);
  EXPECT_FALSE(app.primary_monitor()->has_value());

  driver.set_monitors(std::vector{monitor("left", -1920, 0, 1920, 1080), monitor("main", 0, 0, 2560, 1440)});
  EXPECT_EQ(app.monitors()->size(), 2u);
  EXPECT_EQ(app.primary_monitor()->value().name, "main");

  // A monitor that ends at the origin does not hold it.
  driver.set_monitors(std::vector{monitor("left", -1920, -1080, 1920, 1080), monitor("far", 100, 0, 800, 600)});
  EXPECT_FALSE(app.primary_monitor()->has_value());

  driver.set_monitors(std::nullopt);
  EXPECT_FALSE(app.monitors().has_value());
  EXPECT_FALSE(app.primary_monitor().has_value());
}

TEST(KeyFilters, AKeyGoesToThePageOnlyWhenAFilterSaysSo) {
  auto driver = started(AppBuilder());
  auto window = create_window(driver.app(), window_named("main"));
  ASSERT_TRUE(window);
  KeyEvent f10;
  f10.key = "F10";
  EXPECT_FALSE(driver.user_key("main", f10)) << "no filter: the window handles its keys";
  std::vector<std::string> seen;
  window->on_key([&](const KeyEvent& event) {
    seen.push_back(event.key);
    return false;
  });
  window->on_key([](const KeyEvent& event) { return event.key == "F10"; });
  EXPECT_TRUE(driver.user_key("main", f10));
  KeyEvent a;
  a.key = "a";
  EXPECT_FALSE(driver.user_key("main", a));
  EXPECT_EQ(seen, (std::vector<std::string>{"F10", "a"})) << "every filter is asked";
}

}  // namespace
}  // namespace plexa::fw
