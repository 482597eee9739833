// The page host of the core tests (the dispatcher, `Core` on a fake clock,
// the windows `main` and `overlay-build`) with the core bridge's time limit
// on fake deadlines, and the checks of a page's answer.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "page_host_app.hpp"
#include "manual_deadlines.hpp"
#include "core/status.hpp"

namespace plexa::test {

class TwoWindowApp : public PageHostApp {
 public:
  TwoWindowApp() { core->deadlines = deadlines; }

  void open(const std::string& label) {
    fw::WindowSettings settings;
    settings.label = label;
    EXPECT_TRUE(fw::create_window(app(), settings)) << label;
  }

  std::vector<std::string> log() const { return status_log_copy(core->status); }

  std::shared_ptr<ManualDeadlines> deadlines = std::make_shared<ManualDeadlines>();
};

inline void expect_rejected(const fw::headless::Answer& answer, const std::string& text) {
  ASSERT_EQ(answer.kind, fw::headless::Answer::Kind::rejection) << common::json_write(answer.json);
  EXPECT_EQ(answer.error, text);
}

inline void expect_null(const fw::headless::Answer& answer) {
  ASSERT_EQ(answer.kind, fw::headless::Answer::Kind::json) << answer.error;
  EXPECT_TRUE(answer.json.is_null());
}

}  // namespace plexa::test
