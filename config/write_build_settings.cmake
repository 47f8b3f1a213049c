# cmake -DPUBKEY_FILE=... -DOUTPUT_DIR=... -DTEMPLATE_DIR=... -DERVO_SETTINGS_TARGET=... (the other values as
#       ervo_add_build_settings() passes them) -P write_build_settings.cmake
#
# Writes an executable's settings header and JSON file at build time from a public-key file that the build itself
# makes (a key pair made by ervo-release), where ervo_add_build_settings() otherwise takes the key's text at
# configure time.
execute_process(COMMAND base64 -w0 "${PUBKEY_FILE}" OUTPUT_VARIABLE ERVO_SETTINGS_PUBKEY RESULT_VARIABLE result)
string(STRIP "${ERVO_SETTINGS_PUBKEY}" ERVO_SETTINGS_PUBKEY)
string(LENGTH "${ERVO_SETTINGS_PUBKEY}" pubkey_length)
if(NOT result EQUAL 0 OR NOT pubkey_length EQUAL 152)
  message(FATAL_ERROR "${PUBKEY_FILE} is not a minisign public-key file (its base64 must be 152 characters)")
endif()
configure_file("${TEMPLATE_DIR}/ervo_build_settings.hpp.in" "${OUTPUT_DIR}/ervo_build_settings.hpp" @ONLY)
configure_file("${TEMPLATE_DIR}/ervo_build_settings.json.in" "${OUTPUT_DIR}/ervo_build_settings.json" @ONLY)
