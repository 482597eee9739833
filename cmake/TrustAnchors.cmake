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
set(PLEXA_REQUEST_SIGNING_KEY "" CACHE STRING
    "Request-signing key shared with the web API: 64 lower-case hex characters (production build)")
# Web bundles and the asset scheme (production build). A channel without its
# bundle key verifies nothing: that channel's PCs run the built-in pages.
set(PLEXA_BUNDLE_RELEASE_KEY_ID "" CACHE STRING "Id of the release channel's bundle key (16 lower-case hex digits)")
set(PLEXA_BUNDLE_RELEASE_KEY "" CACHE STRING "Base64 of the release channel's raw Ed25519 bundle key (44 characters)")
set(PLEXA_BUNDLE_TEST_KEY_ID "" CACHE STRING "Id of the test channel's bundle key (16 lower-case hex digits)")
set(PLEXA_BUNDLE_TEST_KEY "" CACHE STRING "Base64 of the test channel's raw Ed25519 bundle key (44 characters)")
set(PLEXA_DDRAGON_HOST "ddragon.leagueoflegends.com" CACHE STRING "Riot's Data Dragon host")
set(PLEXA_INTRO_SHA256 "" CACHE STRING "SHA-256 of the one intro video the program accepts (64 lower-case hex digits)")
set(PLEXA_INTRO_MAX_BYTES "67108864" CACHE STRING "Largest intro video the program downloads, in bytes")

# The anchors of the web bundles and the asset scheme, checked and turned
# into the variables the header template reads.
set(plexa_web_content_anchors
    BUNDLE_RELEASE_KEY_ID BUNDLE_RELEASE_KEY BUNDLE_TEST_KEY_ID BUNDLE_TEST_KEY DDRAGON_HOST MEDIA_HOST INTRO_SHA256
    INTRO_MAX_BYTES)
macro(plexa_web_content_anchor_values)
  foreach(name IN LISTS plexa_web_content_anchors)
    string(STRIP "${ARG_${name}}" PLEXA_${name}_VALUE)
  endforeach()
  foreach(channel IN ITEMS RELEASE TEST)
    if(PLEXA_BUNDLE_${channel}_KEY_VALUE STREQUAL "" OR PLEXA_BUNDLE_${channel}_KEY_ID_VALUE STREQUAL "")
      string(TOLOWER "${channel}" channel_name)
      set_property(GLOBAL APPEND PROPERTY PLEXA_KEYLESS
                   "verify ${channel_name}-channel web bundles (PLEXA_BUNDLE_${channel}_KEY)")
    else()
      # A mistyped key would not switch verification off quietly: it stops
      # the build.
      string(LENGTH "${PLEXA_BUNDLE_${channel}_KEY_ID_VALUE}" id_length)
      string(LENGTH "${PLEXA_BUNDLE_${channel}_KEY_VALUE}" key_length)
      if(NOT id_length EQUAL 16 OR NOT PLEXA_BUNDLE_${channel}_KEY_ID_VALUE MATCHES "^[0-9a-f]+$"
         OR NOT key_length EQUAL 44 OR NOT PLEXA_BUNDLE_${channel}_KEY_VALUE MATCHES "^[A-Za-z0-9+/]+=*$")
        message(FATAL_ERROR "the ${channel} bundle key must be a 16-digit lower-case hex id and a 44-character "
                            "Base64 key")
      endif()
    endif()
  endforeach()
  foreach(name IN ITEMS DDRAGON_HOST MEDIA_HOST)
    if(NOT PLEXA_${name}_VALUE MATCHES "^[A-Za-z0-9.-]+$")
      message(FATAL_ERROR "the ${name} \"${PLEXA_${name}_VALUE}\" is not a host name")
    endif()
  endforeach()
  if(PLEXA_INTRO_SHA256_VALUE STREQUAL "")
    set_property(GLOBAL APPEND PROPERTY PLEXA_KEYLESS "show the intro video (PLEXA_INTRO_SHA256)")
  else()
    string(LENGTH "${PLEXA_INTRO_SHA256_VALUE}" intro_digest_length)
    if(NOT intro_digest_length EQUAL 64 OR NOT PLEXA_INTRO_SHA256_VALUE MATCHES "^[0-9a-f]+$")
      message(FATAL_ERROR "the intro's SHA-256 must be 64 lower-case hex digits")
    endif()
  endif()
  if(NOT PLEXA_INTRO_MAX_BYTES_VALUE MATCHES "^[1-9][0-9]*$")
    message(FATAL_ERROR "the intro's size cap must be a positive number of bytes")
  endif()
endmacro()

# Writes <FOLDER>/plexa/trust_anchors.hpp for one set of anchors and makes the
# INTERFACE library <target> that puts that folder on the include path.
function(plexa_trust_anchors target)
  cmake_parse_arguments(ARG "" "FOLDER;TEST;ROOT;ROOT_SHA256;API_HOST;SITE_HOST;UPDATER_PUBKEY;WEB_ROOT;REQUEST_SIGNING_KEY;${plexa_web_content_anchors}" ""
                        ${ARGN})
  plexa_web_content_anchor_values()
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
  string(STRIP "${ARG_REQUEST_SIGNING_KEY}" PLEXA_REQUEST_SIGNING_KEY_VALUE)
  if(NOT PLEXA_REQUEST_SIGNING_KEY_VALUE STREQUAL "" AND NOT PLEXA_REQUEST_SIGNING_KEY_VALUE MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "the request-signing key must be 64 lower-case hexadecimal characters")
  endif()
  string(LENGTH "${PLEXA_REQUEST_SIGNING_KEY_VALUE}" signing_key_length)
  if(NOT signing_key_length EQUAL 0 AND NOT signing_key_length EQUAL 64)
    message(FATAL_ERROR "the request-signing key must be 64 lower-case hexadecimal characters")
  endif()
  # Roots the web clients trust instead of the system store (test builds only).
  set(PLEXA_WEB_ROOT_PEM "")
  if(ARG_WEB_ROOT)
    file(READ "${ARG_WEB_ROOT}" PLEXA_WEB_ROOT_PEM)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ARG_WEB_ROOT}")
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
    UPDATER_PUBKEY "${PLEXA_UPDATER_PUBKEY}"
    REQUEST_SIGNING_KEY "${PLEXA_REQUEST_SIGNING_KEY}"
    BUNDLE_RELEASE_KEY_ID "${PLEXA_BUNDLE_RELEASE_KEY_ID}"
    BUNDLE_RELEASE_KEY "${PLEXA_BUNDLE_RELEASE_KEY}"
    BUNDLE_TEST_KEY_ID "${PLEXA_BUNDLE_TEST_KEY_ID}"
    BUNDLE_TEST_KEY "${PLEXA_BUNDLE_TEST_KEY}"
    DDRAGON_HOST "${PLEXA_DDRAGON_HOST}"
    MEDIA_HOST "${PLEXA_SITE_HOST}"
    INTRO_SHA256 "${PLEXA_INTRO_SHA256}"
    INTRO_MAX_BYTES "${PLEXA_INTRO_MAX_BYTES}")

if(PLEXA_TEST_TRUST)
  set(test_trust_files league-root.pem league-root.sha256 api-host site-host updater-pubkey.b64
                       web-root.pem web-loopback.pem web-site.pem request-signing.key)
  set(web_content_trust_files bundle-release.id bundle-release.b64 bundle-test.id bundle-test.b64 ddragon-host
      media-host intro.sha256 intro.mp4)
  list(APPEND test_trust_files ${web_content_trust_files})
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
  string(STRIP "${api_host}" PLEXA_WEB_API_HOST)
  file(READ "${trust_dir}/site-host" site_host)
  string(STRIP "${site_host}" PLEXA_WEB_SITE_HOST)
  file(READ "${trust_dir}/updater-pubkey.b64" updater_pubkey)
  file(READ "${trust_dir}/request-signing.key" request_signing_key)
  set(web_content_trust "")
  foreach(pair IN ITEMS "BUNDLE_RELEASE_KEY_ID=bundle-release.id" "BUNDLE_RELEASE_KEY=bundle-release.b64"
                        "BUNDLE_TEST_KEY_ID=bundle-test.id" "BUNDLE_TEST_KEY=bundle-test.b64"
                        "DDRAGON_HOST=ddragon-host" "MEDIA_HOST=media-host" "INTRO_SHA256=intro.sha256")
    string(REPLACE "=" ";" pair "${pair}")
    list(GET pair 0 anchor)
    list(GET pair 1 file)
    file(READ "${trust_dir}/${file}" value)
    list(APPEND web_content_trust ${anchor} "${value}")
  endforeach()
  file(SIZE "${trust_dir}/intro.mp4" intro_size)
  list(APPEND web_content_trust INTRO_MAX_BYTES "${intro_size}")
  foreach(name IN LISTS test_trust_files)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${trust_dir}/${name}")
  endforeach()
  plexa_trust_anchors(plexa_trust FOLDER "${CMAKE_BINARY_DIR}/generated"
                      TEST true
                      ROOT "${trust_dir}/league-root.pem"
                      ROOT_SHA256 "${league_root_sha256}"
                      API_HOST "${api_host}"
                      SITE_HOST "${site_host}"
                      UPDATER_PUBKEY "${updater_pubkey}"
                      WEB_ROOT "${trust_dir}/web-root.pem"
                      REQUEST_SIGNING_KEY "${request_signing_key}"
                      ${web_content_trust})
  # The production anchors beside the test ones, for a test program that must
  # behave as a production build does (src/CMakeLists.txt).
  plexa_trust_anchors(plexa_trust_production FOLDER "${CMAKE_BINARY_DIR}/generated-production" ${production_trust})
else()
  set(PLEXA_WEB_API_HOST "${PLEXA_API_HOST}")
  set(PLEXA_WEB_SITE_HOST "${PLEXA_SITE_HOST}")
  if(PLEXA_UPDATER_PUBKEY STREQUAL "")
    set_property(GLOBAL APPEND PROPERTY PLEXA_KEYLESS "install updates (PLEXA_UPDATER_PUBKEY)")
  endif()
  if(PLEXA_REQUEST_SIGNING_KEY STREQUAL "")
    set_property(GLOBAL APPEND PROPERTY PLEXA_KEYLESS "reach the web API through the page proxy (PLEXA_REQUEST_SIGNING_KEY)")
  endif()
  plexa_trust_anchors(plexa_trust FOLDER "${CMAKE_BINARY_DIR}/generated" ${production_trust})
  # What a build without the production keys cannot do, said once. A test
  # build has its own keys: the production anchors it also carries are
  # missing them on purpose.
  get_property(keyless GLOBAL PROPERTY PLEXA_KEYLESS)
  if(keyless)
    list(JOIN keyless "; " keyless_text)
    message(NOTICE "plexa: without production keys this build cannot ${keyless_text}")
  endif()
endif()
