# cmake -DTEMPLATE=... -DOUTPUT=... -DPUBKEY_FILE=... -DERVO_VARIANT_SITE_ORIGIN=... -DERVO_VARIANT_BUNDLE_TYPE=...
#       -DPROJECT_VERSION=... -P write_build_settings.cmake
#
# Writes a variant's build settings at build time from a public-key file that the build itself makes (a key pair
# made by ervo-release), where ervo_add_studio_executable() otherwise takes the key's text at configure time.
execute_process(COMMAND base64 -w0 "${PUBKEY_FILE}" OUTPUT_VARIABLE ERVO_VARIANT_PUBKEY RESULT_VARIABLE result)
string(STRIP "${ERVO_VARIANT_PUBKEY}" ERVO_VARIANT_PUBKEY)
string(LENGTH "${ERVO_VARIANT_PUBKEY}" pubkey_length)
if(NOT result EQUAL 0 OR NOT pubkey_length EQUAL 152)
  message(FATAL_ERROR "${PUBKEY_FILE} is not a minisign public-key file (its base64 must be 152 characters)")
endif()
configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
