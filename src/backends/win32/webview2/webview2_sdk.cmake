# The restored WebView2 SDK as the target `ervo_webview2_sdk`: its headers (as system headers, with the one
# compatibility header mingw needs) and the runtime version they target; the global properties
# ERVO_WEBVIEW2_LOADER_DLL (the x64 loader DLL that ships beside the executable) and ERVO_WEBVIEW2_HEADER.
function(ervo_webview2_sdk package_dir)
  set(include_dir ${package_dir}/build/native/include)
  set(loader ${package_dir}/build/native/x64/WebView2Loader.dll)
  if(NOT EXISTS ${include_dir}/WebView2.h OR NOT EXISTS ${loader})
    message(FATAL_ERROR "No WebView2 SDK in ${package_dir}: run scripts/restore-webview2-sdk.sh first")
  endif()
  # The header for WRL users names the runtime version this SDK was made for; the options report it to the loader.
  file(STRINGS ${include_dir}/WebView2EnvironmentOptions.h version_line
       REGEX "^#define CORE_WEBVIEW_TARGET_PRODUCT_VERSION L\"[0-9.]+\"")
  string(REGEX MATCH "[0-9][0-9.]+" target_version "${version_line}")
  if(NOT target_version)
    message(FATAL_ERROR "WebView2EnvironmentOptions.h names no target product version")
  endif()
  add_library(ervo_webview2_sdk INTERFACE)
  target_include_directories(ervo_webview2_sdk SYSTEM INTERFACE ${include_dir}
                                                                ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sdk/compat)
  target_compile_definitions(ervo_webview2_sdk INTERFACE ERVO_WEBVIEW2_TARGET_VERSION="${target_version}")
  set_property(GLOBAL PROPERTY ERVO_WEBVIEW2_LOADER_DLL ${loader})
  set_property(GLOBAL PROPERTY ERVO_WEBVIEW2_HEADER ${include_dir}/WebView2.h)
endfunction()
