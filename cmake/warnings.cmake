# Warnings are set per target, so system headers and test frameworks stay quiet.
function(quarrow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  # GCC 12 at -O2 reports overlapping copies inside libstdc++'s own string
  # concatenation (GCC bug 105329), a false alarm that -Werror would turn into
  # a failed release build.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-restrict)
  endif()
  if(QUARROW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
