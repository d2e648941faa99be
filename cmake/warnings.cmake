# Warnings are set per target, so system headers and test frameworks stay quiet.
function(quarrow_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow)
  if(QUARROW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
