# Trust anchors and fixed hosts are build inputs. They are gathered into one
# generated header, `plexa/trust_anchors.hpp`, so that nothing at run time
# (environment, file, flag) can change what a production build trusts.
#
# Production build: the League root comes from certs/riotgames.pem and is
# checked at start against the fingerprint below.
# Test build (-DPLEXA_TEST_TRUST=<dir>): every anchor comes from <dir>, whose
# format is described in docs/test-trust.md; scripts/make-test-trust creates it.
# A test build also writes the production header (target
# plexa_trust_production), so its tests can run a program that trusts what a
# production build trusts.

set(PLEXA_LEAGUE_ROOT_SHA256_PRODUCTION
    "ca8c9d325b4cdc464c6c94a585c85e91ec23d40ba5bf3ae2822b951a4a504ea3")

set(PLEXA_API_HOST "api.plexa.gg" CACHE STRING "Host of the product's web API (production build)")
# The product's site: the champion-select lobby line links to its lobby pages,
# and the pages may open its links in the browser.
set(PLEXA_SITE_HOST "plexa.gg" CACHE STRING "Host of the product's site (production build)")
set(PLEXA_UPDATER_PUBKEY "" CACHE STRING
    "Base64 of the updater's minisign public-key file, 152 characters (production build)")

# Writes <FOLDER>/plexa/trust_anchors.hpp for one set of anchors and makes the
# INTERFACE library <target> that puts that folder on the include path.
function(plexa_trust_anchors target)
  cmake_parse_arguments(ARG "" "FOLDER;TEST;ROOT;ROOT_SHA256;API_HOST;SITE_HOST;UPDATER_PUBKEY" "" ${ARGN})
  string(STRIP "${ARG_API_HOST}" PLEXA_API_HOST_VALUE)
  string(STRIP "${ARG_SITE_HOST}" PLEXA_SITE_HOST_VALUE)
  if(NOT PLEXA_SITE_HOST_VALUE MATCHES "^[a-z0-9-]+(\\.[a-z0-9-]+)+$")
    message(FATAL_ERROR "the site host \"${PLEXA_SITE_HOST_VALUE}\" is not a lower-case host name")
  endif()
  string(STRIP "${ARG_UPDATER_PUBKEY}" PLEXA_UPDATER_PUBKEY_VALUE)
  if(NOT PLEXA_API_HOST_VALUE MATCHES "^[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "the web API host \"${PLEXA_API_HOST_VALUE}\" is not a host name with an optional port")
  endif()
  if(NOT PLEXA_UPDATER_PUBKEY_VALUE STREQUAL "")
    string(LENGTH "${PLEXA_UPDATER_PUBKEY_VALUE}" pubkey_length)
    if(NOT pubkey_length EQUAL 152 OR NOT PLEXA_UPDATER_PUBKEY_VALUE MATCHES "^[A-Za-z0-9+/]+=*$")
      message(FATAL_ERROR "the updater public key must be the 152-character Base64 text of a minisign public-key file")
    endif()
  endif()
  set(PLEXA_TRUST_IS_TEST "${ARG_TEST}")
  file(READ "${ARG_ROOT}" PLEXA_LEAGUE_ROOT_PEM)
  set(PLEXA_LEAGUE_ROOT_SHA256 "${ARG_ROOT_SHA256}")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARG_ROOT}")
  configure_file("${CMAKE_SOURCE_DIR}/cmake/trust_anchors.hpp.in" "${ARG_FOLDER}/plexa/trust_anchors.hpp" @ONLY)
  add_library(${target} INTERFACE)
  target_include_directories(${target} INTERFACE "${ARG_FOLDER}")
endfunction()

# The production anchors. The updater key is not in the repository: the
# release build is given it. A build without it embeds an empty key, and its
# updater must refuse every update (it has nothing to check a signature
# against).
set(production_trust
    TEST false
    ROOT "${CMAKE_SOURCE_DIR}/certs/riotgames.pem"
    ROOT_SHA256 "${PLEXA_LEAGUE_ROOT_SHA256_PRODUCTION}"
    API_HOST "${PLEXA_API_HOST}"
    SITE_HOST "${PLEXA_SITE_HOST}"
    UPDATER_PUBKEY "${PLEXA_UPDATER_PUBKEY}")

if(PLEXA_TEST_TRUST)
  set(test_trust_files league-root.pem league-root.sha256 api-host site-host updater-pubkey.b64)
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
  file(READ "${trust_dir}/league-root.sha256" league_root_sha256)
  string(STRIP "${league_root_sha256}" league_root_sha256)
  file(READ "${trust_dir}/api-host" api_host)
  file(READ "${trust_dir}/site-host" site_host)
  file(READ "${trust_dir}/updater-pubkey.b64" updater_pubkey)
  foreach(name IN LISTS test_trust_files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${trust_dir}/${name}")
  endforeach()
  plexa_trust_anchors(plexa_trust FOLDER "${CMAKE_BINARY_DIR}/generated"
                      TEST true
                      ROOT "${trust_dir}/league-root.pem"
                      ROOT_SHA256 "${league_root_sha256}"
                      API_HOST "${api_host}"
                      SITE_HOST "${site_host}"
                      UPDATER_PUBKEY "${updater_pubkey}")
  # The production anchors beside the test ones, for a test program that must
  # behave as a production build does (src/CMakeLists.txt).
  plexa_trust_anchors(plexa_trust_production FOLDER "${CMAKE_BINARY_DIR}/generated-production" ${production_trust})
else()
  if(PLEXA_UPDATER_PUBKEY STREQUAL "")
    message(WARNING "PLEXA_UPDATER_PUBKEY is not set: this build's updater refuses every update")
  endif()
  plexa_trust_anchors(plexa_trust FOLDER "${CMAKE_BINARY_DIR}/generated" ${production_trust})
endif()
