# Cross build for 64-bit Windows with Debian's mingw-w64 (POSIX thread model, for std::thread and std::mutex), all
# libraries linked statically so the executable needs no DLL beside it.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ERVO_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ERVO_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ERVO_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ERVO_MINGW_TRIPLET}-windres)
set(CMAKE_AR ${ERVO_MINGW_TRIPLET}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${ERVO_MINGW_TRIPLET}-gcc-ranlib-posix CACHE FILEPATH "")

# Libraries come from the mingw sysroot and from the prefix that scripts/build-windows-deps.sh fills.
set(ERVO_WINDOWS_DEPS_PREFIX "${CMAKE_CURRENT_LIST_DIR}/../../build/windows-deps/prefix" CACHE PATH
    "Prefix holding the Windows builds of the dependencies")
set(CMAKE_FIND_ROOT_PATH /usr/${ERVO_MINGW_TRIPLET} "${ERVO_WINDOWS_DEPS_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(CMAKE_FIND_LIBRARY_SUFFIXES .a)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Tests run under wine through scripts/wine-run.sh, which gives each run a fresh prefix.
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../../scripts/wine-run.sh")
