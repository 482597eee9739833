#include "framework/gtk.hpp"
#include "lib/lib.hpp"

int main() { plexa::lib_run(plexa::fw::gtk::make_backend()); }
