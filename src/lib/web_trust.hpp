// What the program's web clients trust and where they connect: the build's
// web root (the system store in a production build) and, in a test build
// only, the CONNECT_TO entries of PLEXA_TEST_CONNECT_TO.
#pragma once

#include "common/https.hpp"

namespace plexa {

[[nodiscard]] common::HttpsTrust lib_web_trust();

}  // namespace plexa
