// The user's language for the interface.
#pragma once

#include <string>

namespace plexa::platform {

// The first preferred interface language as a language tag ("de-DE", "fr"),
// from LANGUAGE (its first entry), LC_ALL, LC_MESSAGES, then LANG, the first
// that is set and not empty; codeset and modifier dropped. Empty when none is
// set or it is the "C"/"POSIX" locale.
std::string preferred_ui_language();

}  // namespace plexa::platform
