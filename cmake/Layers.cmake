# The engine's layers, each a static library that sees only its own headers and those of the
# layers below it. A layer's headers are linked into an include tree of its own under the build
# folder, and the project root is no include folder of any layer, so an include that runs upward
# (the renderer including a component header, say) fails to compile.
#
#   lumbra_core (runtime core) <- lumbra_renderer <- lumbra_world <- lumbra_app (start-up wiring)

# lumbra_layer(TARGET SOURCES <globs> [EXCLUDE <files>] HEADERS <globs> DEPENDS <targets>)
# Globs and excluded files are relative to the project root.
function(lumbra_layer target)
  cmake_parse_arguments(LAYER "" "" "SOURCES;EXCLUDE;HEADERS;DEPENDS" ${ARGN})
  list(TRANSFORM LAYER_SOURCES PREPEND ${PROJECT_SOURCE_DIR}/)
  list(TRANSFORM LAYER_HEADERS PREPEND ${PROJECT_SOURCE_DIR}/)
  list(TRANSFORM LAYER_EXCLUDE PREPEND ${PROJECT_SOURCE_DIR}/)
  file(GLOB sources CONFIGURE_DEPENDS ${LAYER_SOURCES})
  file(GLOB headers CONFIGURE_DEPENDS ${LAYER_HEADERS})
  if(LAYER_EXCLUDE)
    list(REMOVE_ITEM sources ${LAYER_EXCLUDE})
    list(REMOVE_ITEM headers ${LAYER_EXCLUDE})
  endif()

  set(tree ${PROJECT_BINARY_DIR}/layers/${target})
  file(REMOVE_RECURSE ${tree})
  foreach(header ${headers})
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
    get_filename_component(folder ${tree}/${relative} DIRECTORY)
    file(MAKE_DIRECTORY ${folder})
    file(CREATE_LINK ${header} ${tree}/${relative} SYMBOLIC)
  endforeach()

  add_library(${target} STATIC ${sources} ${headers})
  target_include_directories(${target} PUBLIC ${tree})
  target_link_libraries(${target} PUBLIC ${LAYER_DEPENDS})
  lumbra_warnings(${target})
endfunction()
