/*
 * Hands the command line to app_main and returns its exit code.
 */
#include "app/app.hpp"

int main(int argc, char** argv) { return plexa::setup::app_main(argc, argv); }
