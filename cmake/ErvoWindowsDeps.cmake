# The Windows cross build's libraries: static archives that scripts/build-windows-deps.sh built from Debian's source
# packages into ERVO_WINDOWS_DEPS_PREFIX (set by the toolchain file), and zlib from the mingw-w64 sysroot. They are
# declared under the same target names that pkg-config gives the Linux build, so the rest of the build is one.
if(NOT EXISTS "${ERVO_WINDOWS_DEPS_PREFIX}/include/sodium.h")
  message(FATAL_ERROR "No Windows libraries in ${ERVO_WINDOWS_DEPS_PREFIX}: run scripts/build-windows-deps.sh first")
endif()

function(ervo_import_static_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "LIBRARIES;DEFINITIONS;LINK")
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set(paths "")
  foreach(name IN LISTS arg_LIBRARIES)
    set(path "${ERVO_WINDOWS_DEPS_PREFIX}/lib/lib${name}.a")
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "${path} is missing: run scripts/build-windows-deps.sh")
    endif()
    list(APPEND paths "${path}")
  endforeach()
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ERVO_WINDOWS_DEPS_PREFIX}/include"
    INTERFACE_COMPILE_DEFINITIONS "${arg_DEFINITIONS}"
    INTERFACE_LINK_LIBRARIES "${paths};${arg_LINK}")
endfunction()

find_library(ERVO_MINGW_ZLIB NAMES libz.a z REQUIRED)
ervo_import_static_library(PkgConfig::SODIUM LIBRARIES sodium DEFINITIONS SODIUM_STATIC)
ervo_import_static_library(PkgConfig::LIBZIP LIBRARIES zip LINK ${ERVO_MINGW_ZLIB} bcrypt)
ervo_import_static_library(PkgConfig::ZSTD LIBRARIES zstd)
ervo_import_static_library(PkgConfig::BROTLIDEC LIBRARIES brotlidec-static brotlicommon-static)
ervo_import_static_library(PkgConfig::PCRE2 LIBRARIES pcre2-8 DEFINITIONS PCRE2_STATIC)

find_package(nlohmann_json 3.10 REQUIRED)
find_package(Threads REQUIRED)
