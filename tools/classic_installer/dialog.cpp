/*
 * Puts a yes-or-no question before an install or uninstall, in a window or on the terminal, and
 * reports how it went. The action runs on the same thread between question and outcome, so no
 * dialog is up while it works. Its code is returned unchanged, and declining gives kExitFailed
 * without running it.
 */
#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <iostream>
#include <string>

#include "classic.hpp"

namespace plexa::classic {

namespace {

// The dialogue on the terminal of standard input: the question, a "y" or
// "yes" to go on, then the outcome.
int terminal_dialog(const std::string& question, const std::string& done_text,
                    int (*action)(const fs::path&, const Switches&), const fs::path& own_path,
                    const Switches& switches) {
  std::printf("%s [y/N] ", question.c_str());
  // The prompt has no newline, so it could stay in the buffer while getline waits.
  std::fflush(stdout);
  std::string answer;
  std::getline(std::cin, answer);
  for (char& c : answer) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // End of input leaves the answer empty, which counts as no.
  if (answer != "y" && answer != "yes") return kExitFailed;
  const int code = action(own_path, switches);
  if (code == 0) {
    std::printf("%s\n", done_text.c_str());
  } else {
    std::printf("It did not succeed (code %d).\n", code);
  }
  return code;
}

}  // namespace

int classic_dialog(const std::string& question, const std::string& done_text,
                   int (*action)(const fs::path&, const Switches&), const fs::path& own_path,
                   const Switches& switches) {
  // Unlike gtk_init, this returns false without a display instead of ending the process, which
  // makes the terminal fallback possible.
  if (!gtk_init_check(nullptr, nullptr)) {
    if (::isatty(STDIN_FILENO)) return terminal_dialog(question, done_text, action, own_path, switches);
    std::fprintf(stderr, "classic installer: no display to show its window on and no terminal to ask on\n");
    return kExitNoDisplay;
  }
  // The text goes through "%s" so that a percent sign in it is not taken as a format.
  GtkWidget* ask = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s",
                                          question.c_str());
  const int answer = gtk_dialog_run(GTK_DIALOG(ask));
  gtk_widget_destroy(ask);
  // Closing the window gives a different response from OK, so it declines as well.
  if (answer != GTK_RESPONSE_OK) return kExitFailed;
  const int code = action(own_path, switches);
  const std::string outcome = code == 0 ? done_text : "It did not succeed (code " + std::to_string(code) + ").";
  GtkWidget* told = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, code == 0 ? GTK_MESSAGE_INFO : GTK_MESSAGE_ERROR,
                                           GTK_BUTTONS_OK, "%s", outcome.c_str());
  gtk_dialog_run(GTK_DIALOG(told));
  gtk_widget_destroy(told);
  return code;
}

}  // namespace plexa::classic
