# Trust anchors and fixed hosts are build inputs. They are gathered into one
# generated header, `plexa/trust_anchors.hpp`, so that nothing at run time
# (environment, file, flag) can change what a production build trusts.
#
# Production build: the League root comes from certs/riotgames.pem and is
# checked at start against the fingerprint below.
# Test build (-DPLEXA_TEST_TRUST=<dir>): every anchor comes from <dir>, whose
# format is described in docs/test-trust.md; scripts/make-test-trust creates it.

set(PLEXA_LEAGUE_ROOT_SHA256_PRODUCTION
    "ca8c9d325b4cdc464c6c94a585c85e91ec23d40ba5bf3ae2822b951a4a504ea3")

set(PLEXA_API_HOST "api.plexa.gg" CACHE STRING "Host of the product's web API (production build)")
set(PLEXA_UPDATER_PUBKEY "" CACHE STRING
    "Base64 of the updater's minisign public-key file, 152 characters (production build)")

if(PLEXA_TEST_TRUST)
  set(test_trust_files league-root.pem league-root.sha256 api-host updater-pubkey.b64)
  set(test_trust_missing FALSE)
  foreach(name IN LISTS test_trust_files)
    if(NOT EXISTS "${PLEXA_TEST_TRUST}/${name}")
      set(test_trust_missing TRUE)
    endif()
  endforeach()
  if(test_trust_missing)
    execute_process(
      COMMAND "${CMAKE_SOURCE_DIR}/scripts/make-test-trust" "${PLEXA_TEST_TRUST}"
      RESULT_VARIABLE make_trust_result)
    if(NOT make_trust_result EQUAL 0)
      message(FATAL_ERROR "scripts/make-test-trust failed for ${PLEXA_TEST_TRUST}")
    endif()
  endif()
  set(trust_dir "${PLEXA_TEST_TRUST}")
  set(PLEXA_TRUST_IS_TEST "true")
  set(league_root_file "${trust_dir}/league-root.pem")
  file(READ "${trust_dir}/league-root.sha256" league_root_sha256)
  string(STRIP "${league_root_sha256}" league_root_sha256)
  file(READ "${trust_dir}/api-host" api_host)
  file(READ "${trust_dir}/updater-pubkey.b64" updater_pubkey)
  foreach(name IN LISTS test_trust_files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${trust_dir}/${name}")
  endforeach()
else()
  set(PLEXA_TRUST_IS_TEST "false")
  set(league_root_file "${CMAKE_SOURCE_DIR}/certs/riotgames.pem")
  set(league_root_sha256 "${PLEXA_LEAGUE_ROOT_SHA256_PRODUCTION}")
  set(api_host "${PLEXA_API_HOST}")
  # The key is not in the repository: the release build is given it. A build
  # without it embeds an empty key, and its updater must refuse every update
  # (it has nothing to check a signature against).
  set(updater_pubkey "${PLEXA_UPDATER_PUBKEY}")
  if(updater_pubkey STREQUAL "")
    message(WARNING "PLEXA_UPDATER_PUBKEY is not set: this build's updater refuses every update")
  endif()
endif()

string(STRIP "${api_host}" PLEXA_API_HOST_VALUE)
string(STRIP "${updater_pubkey}" PLEXA_UPDATER_PUBKEY_VALUE)
if(NOT PLEXA_API_HOST_VALUE MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
  message(FATAL_ERROR "the web API host \"${PLEXA_API_HOST_VALUE}\" is not a host name with an optional port")
endif()
if(NOT PLEXA_UPDATER_PUBKEY_VALUE STREQUAL "")
  string(LENGTH "${PLEXA_UPDATER_PUBKEY_VALUE}" pubkey_length)
  if(NOT pubkey_length EQUAL 152 OR NOT PLEXA_UPDATER_PUBKEY_VALUE MATCHES "^[A-Za-z0-9+/]+=*$")
    message(FATAL_ERROR "the updater public key must be the 152-character Base64 text of a minisign public-key file")
  endif()
endif()

file(READ "${league_root_file}" PLEXA_LEAGUE_ROOT_PEM)
set(PLEXA_LEAGUE_ROOT_SHA256 "${league_root_sha256}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${league_root_file}")

set(PLEXA_GENERATED_DIR "${CMAKE_BINARY_DIR}/generated")
configure_file("${CMAKE_SOURCE_DIR}/cmake/trust_anchors.hpp.in"
               "${PLEXA_GENERATED_DIR}/plexa/trust_anchors.hpp" @ONLY)

add_library(plexa_trust INTERFACE)
target_include_directories(plexa_trust INTERFACE "${PLEXA_GENERATED_DIR}")
