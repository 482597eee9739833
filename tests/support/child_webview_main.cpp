// The main of the suites that show child webviews on the GTK backend: each
// view's page is shown by the suite's own program, started again in the
// mode of a child webview's process, which is taken before the tests run.
#include <gtest/gtest.h>

#include "framework/gtk.hpp"

int main(int argc, char** argv) {
  plexa::fw::run_child_webview_process_if_asked(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
