# Warning flags and optional clang-tidy for every target of the project.
function(ervo_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
                                           -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Wunused
                                           -Woverloaded-virtual -Wimplicit-fallthrough
                                           # GCC 12 reports false positives inside libstdc++ at -O2 for -Wrestrict (and for
                                           # -Wnull-dereference, which is therefore not enabled).
                                           $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)
  if(ERVO_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
  if(ERVO_CLANG_TIDY)
    set_target_properties(${target} PROPERTIES CXX_CLANG_TIDY "clang-tidy")
  endif()
endfunction()
