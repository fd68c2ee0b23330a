# Compiler warnings for the engine's own targets.
function(lumbra_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow -Wnon-virtual-dtor -Wformat=2)
endfunction()
