# Compiler warnings for the engine's own targets. The test build (the sanitize preset) turns them
# into errors so that none slips in; other builds only warn, so a newer compiler with new warnings
# never stops someone from building the engine.
option(LUMBRA_WERROR "Treat compiler warnings as errors" OFF)

function(lumbra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2)
  if(LUMBRA_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
