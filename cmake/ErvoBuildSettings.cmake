# The build settings: every value a build is made with flows from here into one generated header per executable.
#
# ervo_add_build_settings(<target> [SITE_ORIGIN <https://host>] [PUBKEY <base64> | PUBKEY_FILE <file>]
#                         [BUNDLE_TYPE <kind>] [PRODUCT_NAME <name>] [VERSION <X.Y.Z>] [TEST_HOOKS])
#
# Writes <target>'s settings header ervo_build_settings.hpp, and the same values as ervo_build_settings.json for the
# tests that check what the build used, into <current binary folder>/<target>-settings/, and compiles
# src/config/build_settings.cpp into <target> against that header. The product name, version and the artifact and
# manifest limits are the release's (ERVO_PRODUCT_NAME, PROJECT_VERSION, ERVO_UPDATER_MAX_*_BYTES); the site origin,
# public key and installer kind default to the release's (ERVO_SITE_ORIGIN, ERVO_UPDATER_PUBKEY, ERVO_BUNDLE_TYPE);
# PRODUCT_NAME, for test programs that show the name is taken from the settings, defaults to ERVO_PRODUCT_NAME;
# VERSION, for a test shell of another release (an update's seams across two versions), to PROJECT_VERSION.
# PUBKEY_FILE names a public-key file that the build itself makes; its base64 is taken at build time. The JSON
# file's path is the target's property ERVO_BUILD_SETTINGS_JSON. TEST_HOOKS marks a build made for the tests only: it
# takes the test-only settings from its environment (ERVO_TEST_RECOVERY_BACKOFF_MS), which other builds never read.
include(${PROJECT_SOURCE_DIR}/src/config/BuildSettingsFiles.cmake)

function(ervo_add_build_settings target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "TEST_HOOKS" "SITE_ORIGIN;PUBKEY;PUBKEY_FILE;BUNDLE_TYPE;PRODUCT_NAME;VERSION"
                        "")
  if(NOT arg_VERSION)
    set(arg_VERSION "${PROJECT_VERSION}")
  endif()
  if(arg_PRODUCT_NAME)
    set(ERVO_PRODUCT_NAME "${arg_PRODUCT_NAME}")
  endif()
  if(NOT arg_SITE_ORIGIN)
    set(arg_SITE_ORIGIN "${ERVO_SITE_ORIGIN}")
  endif()
  if(NOT arg_PUBKEY AND NOT arg_PUBKEY_FILE)
    set(arg_PUBKEY "${ERVO_UPDATER_PUBKEY}")
  endif()
  if(NOT arg_BUNDLE_TYPE)
    set(arg_BUNDLE_TYPE "${ERVO_BUNDLE_TYPE}")
  endif()
  if(NOT arg_SITE_ORIGIN MATCHES "^https://[A-Za-z0-9.-]+(:[0-9]+)?$")
    message(FATAL_ERROR "${target}: SITE_ORIGIN '${arg_SITE_ORIGIN}' must be https:// followed by a host")
  endif()
  string(LENGTH "${arg_PUBKEY}" pubkey_length)
  # A PUBKEY_FILE is checked once it exists, by write_build_settings.cmake.
  if(NOT arg_PUBKEY_FILE AND (NOT arg_PUBKEY MATCHES "^[A-Za-z0-9+/=]+$" OR NOT pubkey_length EQUAL 152))
    message(FATAL_ERROR "${target}: PUBKEY must be the 152-character base64 text of a minisign public-key file")
  endif()
  if(NOT arg_BUNDLE_TYPE MATCHES "^[a-z0-9]+$")
    message(FATAL_ERROR "${target}: BUNDLE_TYPE '${arg_BUNDLE_TYPE}' must be a lower-case word")
  endif()

  set(dir "${CMAKE_CURRENT_BINARY_DIR}/${target}-settings")
  set(header "${dir}/ervo_build_settings.hpp")
  set(json "${dir}/ervo_build_settings.json")
  # The values of the list in src/config/BuildSettingsFiles.cmake, the one writer of both files.
  set(ERVO_SETTING_product_name "${ERVO_PRODUCT_NAME}")
  set(ERVO_SETTING_version "${arg_VERSION}")
  set(ERVO_SETTING_site_origin "${arg_SITE_ORIGIN}")
  set(ERVO_SETTING_updater_pubkey "${arg_PUBKEY}")
  set(ERVO_SETTING_bundle_type "${arg_BUNDLE_TYPE}")
  set(ERVO_SETTING_max_artifact_bytes "${ERVO_UPDATER_MAX_ARTIFACT_BYTES}")
  set(ERVO_SETTING_max_manifest_bytes "${ERVO_UPDATER_MAX_MANIFEST_BYTES}")
  set(ERVO_SETTING_max_manifest_size_text "${ERVO_MAX_MANIFEST_SIZE_TEXT}")
  if(arg_TEST_HOOKS)
    set(ERVO_SETTING_test_hooks true)
  else()
    set(ERVO_SETTING_test_hooks false)
  endif()
  if(arg_PUBKEY_FILE)
    # The key is read when the build has made it: every other value goes to the build step in a file.
    set(values "${dir}/values.cmake")
    set(values_text "")
    foreach(entry IN LISTS ERVO_BUILD_SETTINGS_LIST)
      string(REPLACE ":" ";" parts "${entry}")
      list(GET parts 0 field)
      string(APPEND values_text "set(ERVO_SETTING_${field} [==[${ERVO_SETTING_${field}}]==])\n")
    endforeach()
    file(CONFIGURE OUTPUT "${values}" CONTENT "${values_text}" @ONLY)
    add_custom_command(
      OUTPUT ${header} ${json}
      COMMAND ${CMAKE_COMMAND} -DTARGET=${target} -DVALUES=${values} -DPUBKEY_FILE=${arg_PUBKEY_FILE}
              -DOUTPUT_DIR=${dir} -P ${PROJECT_SOURCE_DIR}/src/config/write_build_settings.cmake
      DEPENDS ${arg_PUBKEY_FILE} ${values} ${PROJECT_SOURCE_DIR}/src/config/write_build_settings.cmake
              ${PROJECT_SOURCE_DIR}/src/config/BuildSettingsFiles.cmake
      VERBATIM)
  else()
    ervo_write_build_settings_files(${target} "${dir}")
  endif()
  target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/config/build_settings.cpp ${header})
  target_include_directories(${target} PRIVATE ${dir} ${PROJECT_SOURCE_DIR}/src)
  set_target_properties(${target} PROPERTIES ERVO_BUILD_SETTINGS_JSON "${json}")
endfunction()
