// The setup page, built by setup/page/build.mjs, pulled into .rodata by the
// assembler.
#include "win/shell.hpp"

__asm__(
    ".section .rodata.pl_setup_page,\"a\",@progbits\n"
    ".globl pl_setup_page_start\n"
    ".hidden pl_setup_page_start\n"
    "pl_setup_page_start:\n"
    ".incbin \"" PL_SETUP_PAGE_HTML "\"\n"
    ".globl pl_setup_page_end\n"
    ".hidden pl_setup_page_end\n"
    "pl_setup_page_end:\n"
    ".previous\n");

extern "C" const char pl_setup_page_start[];
extern "C" const char pl_setup_page_end[];

namespace plexa::setup {

std::string_view setup_page_html() {
  return {pl_setup_page_start, static_cast<std::size_t>(pl_setup_page_end - pl_setup_page_start)};
}

}  // namespace plexa::setup
