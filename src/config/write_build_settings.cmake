# cmake -DTARGET=... -DVALUES=... -DPUBKEY_FILE=... -DOUTPUT_DIR=... -P write_build_settings.cmake
#
# Writes an executable's settings header and JSON file at build time from a public-key file that the build itself
# makes (a key pair made by ervo-release), where ervo_add_build_settings() otherwise writes them at configure time:
# the same list and writer (BuildSettingsFiles.cmake), the other values as configure time wrote them to VALUES.
include(${CMAKE_CURRENT_LIST_DIR}/BuildSettingsFiles.cmake)
include(${VALUES})
execute_process(COMMAND base64 -w0 "${PUBKEY_FILE}" OUTPUT_VARIABLE ERVO_SETTING_updater_pubkey RESULT_VARIABLE result)
string(STRIP "${ERVO_SETTING_updater_pubkey}" ERVO_SETTING_updater_pubkey)
string(LENGTH "${ERVO_SETTING_updater_pubkey}" pubkey_length)
if(NOT result EQUAL 0 OR NOT pubkey_length EQUAL 152)
  message(FATAL_ERROR "${PUBKEY_FILE} is not a minisign public-key file (its base64 must be 152 characters)")
endif()
ervo_write_build_settings_files(${TARGET} "${OUTPUT_DIR}")
