// Where the test doubles and the test trust material are, as the build
// tells the suites ("" when a suite was built without them).
#pragma once

#include <filesystem>

namespace plexa::test {

#ifdef PLEXA_LEAGUE_DOUBLE
inline constexpr const char* league_double_program = PLEXA_LEAGUE_DOUBLE;
#else
inline constexpr const char* league_double_program = "";
#endif

#ifdef PLEXA_LIVE_DOUBLE
inline constexpr const char* live_double_program = PLEXA_LIVE_DOUBLE;
#else
inline constexpr const char* live_double_program = "";
#endif

#ifdef PLEXA_WEB_DOUBLE
inline constexpr const char* web_double_program = PLEXA_WEB_DOUBLE;
#else
inline constexpr const char* web_double_program = "";
#endif

#ifdef PLEXA_CONNECT_PROXY
inline constexpr const char* connect_proxy_program = PLEXA_CONNECT_PROXY;
#else
inline constexpr const char* connect_proxy_program = "";
#endif

inline const std::filesystem::path test_trust_dir = PLEXA_TEST_TRUST_DIR;

}  // namespace plexa::test
