// The program's icon in its ten sizes (frontend/icons/app), pulled into
// .rodata by the assembler.
#include "win/shell.hpp"

// Both labels bracket one raw PNG: _start sits on its first byte and _end just past its last, so
// their distance is the file's length. The labels are global so that C++ can link to them, and
// hidden so that they stay out of the dynamic symbol table.
#define PL_SETUP_ICON(size)                                 \
  ".globl pl_setup_icon_" #size "_start\n"                  \
  ".hidden pl_setup_icon_" #size "_start\n"                 \
  "pl_setup_icon_" #size "_start:\n"                        \
  ".incbin \"" PL_SETUP_ICON_DIR "/" #size ".png\"\n"       \
  ".globl pl_setup_icon_" #size "_end\n"                    \
  ".hidden pl_setup_icon_" #size "_end\n"                   \
  "pl_setup_icon_" #size "_end:\n"

// The flag "a" makes the section loaded but not writable. The closing .previous puts the assembler
// back in the section it was in, or what follows would land among the icons.
__asm__(".section .rodata.pl_setup_icons,\"a\",@progbits\n" PL_SETUP_ICON(16) PL_SETUP_ICON(20) PL_SETUP_ICON(24)
            PL_SETUP_ICON(32) PL_SETUP_ICON(40) PL_SETUP_ICON(48) PL_SETUP_ICON(64) PL_SETUP_ICON(96)
                PL_SETUP_ICON(128) PL_SETUP_ICON(256) ".previous\n");

// Declared as arrays, so that each name stands for the label's address; a pointer would be read
// out of the PNG's bytes.
#define PL_SETUP_ICON_BOUNDS(size) \
  extern "C" const char pl_setup_icon_##size##_start[]; \
  extern "C" const char pl_setup_icon_##size##_end[];
PL_SETUP_ICON_BOUNDS(16)
PL_SETUP_ICON_BOUNDS(20)
PL_SETUP_ICON_BOUNDS(24)
PL_SETUP_ICON_BOUNDS(32)
PL_SETUP_ICON_BOUNDS(40)
PL_SETUP_ICON_BOUNDS(48)
PL_SETUP_ICON_BOUNDS(64)
PL_SETUP_ICON_BOUNDS(96)
PL_SETUP_ICON_BOUNDS(128)
PL_SETUP_ICON_BOUNDS(256)

namespace plexa::setup {

// The views point into the program's own image, so nothing is copied and they stay valid while it
// is loaded.
std::vector<std::string_view> setup_window_icons() {
#define PL_SETUP_ICON_VIEW(size) \
  std::string_view(pl_setup_icon_##size##_start, \
                   static_cast<std::size_t>(pl_setup_icon_##size##_end - pl_setup_icon_##size##_start))
  return {PL_SETUP_ICON_VIEW(16),  PL_SETUP_ICON_VIEW(20), PL_SETUP_ICON_VIEW(24), PL_SETUP_ICON_VIEW(32),
          PL_SETUP_ICON_VIEW(40),  PL_SETUP_ICON_VIEW(48), PL_SETUP_ICON_VIEW(64), PL_SETUP_ICON_VIEW(96),
          PL_SETUP_ICON_VIEW(128), PL_SETUP_ICON_VIEW(256)};
#undef PL_SETUP_ICON_VIEW
}

}  // namespace plexa::setup
