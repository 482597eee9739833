// Desktop-entry files: quoting a command line into Exec and reading it back.
#include "platform/desktop_entry.hpp"

#include <gtest/gtest.h>

namespace plexa::platform {
namespace {

// Checks both directions of the Exec format: a program and its arguments become one line, and the
// program is recovered from a desktop file holding that line. Both directions share the table of
// expected text, so a change to quoting must keep the reader in step.
TEST(DesktopEntry, ExecQuotingReadsBackToTheSameProgram) {
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string exec;
  };
  // Special characters are escaped twice, once for the quoted argument and once for the file's
  // string value: a quote becomes \\" and a single backslash becomes four. A percent sign is
  // doubled because it starts a field code, yet needs no quotes. An empty argument is written as
  // "" so that it isn't lost.
  const std::vector<Case> cases = {
      {"/opt/plexa/plexa", {}, "/opt/plexa/plexa"},
      {"/opt/plexa/plexa", {"--minimized"}, "/opt/plexa/plexa --minimized"},
      {"/opt/plexa/plexa", {"two words"}, "/opt/plexa/plexa \"two words\""},
      {"/opt/plexa/plexa", {"100%"}, "/opt/plexa/plexa 100%%"},
      {"/opt/plexa/plexa", {"a\"b$c`d\\e"}, "/opt/plexa/plexa \"a\\\\\"b\\\\$c\\\\`d\\\\\\\\e\""},
      {"/opt/plexa/plexa", {""}, "/opt/plexa/plexa \"\""},
      {"/opt/my apps/plexa", {}, "\"/opt/my apps/plexa\""},
      {"/opt/100%/a\"b$c", {"x"}, "\"/opt/100%%/a\\\\\"b\\\\$c\" x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop_exec_line(c.program, c.args), c.exec);
    EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nExec=" + c.exec + "\n"), c.program) << c.exec;
  }
  // An entry's value is a single line, so an argument with a line break is refused.
  EXPECT_FALSE(desktop_exec_line("/opt/plexa/plexa", {"line\nbreak"}));
}

TEST(DesktopEntry, ValuesComeFromTheMainGroupOnly) {
  const std::string text =
      "[Desktop Action uninstall]\nExec=/other\nHidden=true\n"
      "[Desktop Entry]\n  Hidden = true  \r\nExec=/opt/plexa/plexa --x\n";
  // The action group comes first with its own Exec, so a reader that ignored groups would return
  // /other below.
  EXPECT_EQ(desktop_entry_value(text, "Hidden"), "true");
  EXPECT_EQ(desktop_exec_program(text), "/opt/plexa/plexa");
  EXPECT_EQ(desktop_entry_value("[Desktop Entry]\nName=x\n[Desktop Action a]\nHidden=true\n", "Hidden"), std::nullopt);
  EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nName=x\n"), std::nullopt);
  // An unclosed quote or an empty value yields no program rather than a partial one.
  EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nExec=\"/unfinished\n"), std::nullopt);
  EXPECT_EQ(desktop_exec_program("[Desktop Entry]\nExec=\n"), std::nullopt);
}

}  // namespace
}  // namespace plexa::platform
