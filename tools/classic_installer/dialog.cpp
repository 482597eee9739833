#include <gtk/gtk.h>

#include <cstdio>

#include "classic.hpp"

namespace plexa::classic {

int classic_dialog(const std::string& question, const std::string& done_text,
                   int (*action)(const fs::path&, const Switches&), const fs::path& own_path,
                   const Switches& switches) {
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "classic installer: no display to show its window on\n");
    return kExitNoDisplay;
  }
  GtkWidget* ask = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_OK_CANCEL, "%s",
                                          question.c_str());
  const int answer = gtk_dialog_run(GTK_DIALOG(ask));
  gtk_widget_destroy(ask);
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
