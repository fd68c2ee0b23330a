# Third-party libraries, all from Debian's packages (scripts/setup.sh installs them), grouped by
# the layer that uses them: a layer links its own group and sees those of the layers below.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

# Runtime core: window and input, compression, JSON, maths, threads, dynamic loading, and the
# immediate-mode user interface (Dear ImGui 1.86, a static library; input feeds it its events).
pkg_check_modules(SDL2 REQUIRED IMPORTED_TARGET sdl2)
pkg_check_modules(LZ4 REQUIRED IMPORTED_TARGET liblz4)
# The spectrum of the sound mixer's master block.
pkg_check_modules(KISSFFT REQUIRED IMPORTED_TARGET kissfft-float)
find_package(RapidJSON QUIET)
find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
find_path(GLM_INCLUDE_DIR glm/glm.hpp REQUIRED)
find_path(IMGUI_INCLUDE_DIR imgui.h PATH_SUFFIXES imgui REQUIRED)
find_library(IMGUI_LIBRARY imgui REQUIRED)
# Debian's ImGui takes its font rasteriser and rectangle packer from the system stb library.
find_library(STB_LIBRARY stb REQUIRED)
add_library(lumbra_core_dependencies INTERFACE)
target_include_directories(lumbra_core_dependencies SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR} ${GLM_INCLUDE_DIR}
  ${IMGUI_INCLUDE_DIR})
target_link_libraries(lumbra_core_dependencies INTERFACE PkgConfig::SDL2 PkgConfig::LZ4 PkgConfig::KISSFFT
  Threads::Threads ${IMGUI_LIBRARY} ${STB_LIBRARY} ${CMAKE_DL_LIBS})
target_compile_definitions(lumbra_core_dependencies INTERFACE GLM_FORCE_DEPTH_ZERO_TO_ONE RAPIDJSON_HAS_STDSTRING=1)

# Renderer: Vulkan; run-time shader compilation with glslang (its CMake package; Debian's
# glslang.pc lists the libraries in an order that does not link), the SPIR-V optimiser and
# SPIRV-Cross's C API; meshes (.obj/.mtl); image writing for screenshots (stb, header-only) and
# OpenEXR output.
find_package(Vulkan REQUIRED)
find_package(glslang CONFIG REQUIRED)
find_package(SPIRV-Tools-opt CONFIG REQUIRED)
pkg_check_modules(SPIRV_CROSS REQUIRED IMPORTED_TARGET spirv-cross-c-shared)
pkg_check_modules(TINYOBJLOADER REQUIRED IMPORTED_TARGET tinyobjloader)
find_path(STB_INCLUDE_DIR stb/stb_image_write.h REQUIRED)
find_path(TINYEXR_INCLUDE_DIR tinyexr.h REQUIRED)
find_library(TINYEXR_LIBRARY tinyexr REQUIRED)
add_library(lumbra_renderer_dependencies INTERFACE)
target_include_directories(lumbra_renderer_dependencies SYSTEM INTERFACE ${STB_INCLUDE_DIR} ${TINYEXR_INCLUDE_DIR})
target_link_libraries(lumbra_renderer_dependencies INTERFACE Vulkan::Vulkan
  glslang::glslang glslang::SPIRV glslang::glslang-default-resource-limits SPIRV-Tools-opt SPIRV-Tools
  PkgConfig::SPIRV_CROSS PkgConfig::TINYOBJLOADER ${TINYEXR_LIBRARY})

# World: rigid bodies.
pkg_check_modules(BULLET REQUIRED IMPORTED_TARGET bullet)
add_library(lumbra_world_dependencies INTERFACE)
target_link_libraries(lumbra_world_dependencies INTERFACE PkgConfig::BULLET)
