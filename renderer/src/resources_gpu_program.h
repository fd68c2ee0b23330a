// The GPU program manager (resource type "GpuProgram"): one shader stage per record, loaded from
// ".gpu_program.json" definitions, preprocessed and compiled from GLSL to optimised SPIR-V (or
// taken from the shader cache when the preprocessed text did not change), turned into shader
// modules and stage infos, reflected for descriptor set 0, and recompiled when a source or an
// included file changes while the engine runs. Main thread only.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer
{
enum class GpuProgramType : u8
{
  Vertex = 0,
  Fragment = 1,
  Geometry = 2,
  Compute = 3,
};

// What a reflected set-0 resource is; the values are stored in pipeline layout records.
namespace ReflectedKind
{
constexpr u8 uniform_buffer = 0;
constexpr u8 managed_uniform_buffer = 1; // "PerFrame", "PerInstance" or "PerMaterial"
constexpr u8 storage_buffer = 2;
constexpr u8 combined_image_sampler = 3;
constexpr u8 sampled_image = 4;
constexpr u8 storage_image = 5;
constexpr u8 sampler = 6;
} // namespace ReflectedKind

// One descriptor of set 0 as the programs declare it. After merging, a binding used by several
// stages carries all their stage flags.
struct ReflectedResource
{
  Core::Name name; // the resource's name in the GLSL; 0 when it has none
  u32 set = 0;
  u32 binding = 0;
  u8 kind = ReflectedKind::uniform_buffer;
  VkDescriptorType descriptor_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  u32 count = 1; // array size (1 for single descriptors)
  VkShaderStageFlags stage_flags = 0;
};

// What a new record starts with (definition files fill the same fields).
struct GpuProgramDescription
{
  Core::Name name;
  u64 uuid = 0; // 0: a fresh one
  Core::Name data_source;
  const char* source_file = ""; // "gpuProgramName": relative to the shader source directory
  const char* entry_point = "main";
  const char* defines = ""; // "preprocessorDefines": complete preprocessor lines separated by ";"
  GpuProgramType type = GpuProgramType::Vertex;
};
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::ResourcesGpuProgram
{
// Logs "Initializing GPU Program Manager...", registers the type "GpuProgram", initialises the
// compiler, loads "shader_cache.json" and watches the shader source directory for changes.
void init();
bool is_initialized();
// Destroys every shader module (deferred) and record, stops watching and finalises the compiler.
void shutdown();

// One record per ".gpu_program.json" file of `folder` in the data sources. Files that fail to
// parse are warned about and skipped. Returns how many records were added or updated.
u32 load_definitions(const char* folder = "managers/gpu_programs/",
                     const char* extension = ".gpu_program.json");
// Adds (or, for an existing name, updates) a record; no compilation.
Core::Ref create_program(const GpuProgramDescription& description);

// Compiles or loads from the cache every listed program (logs "Loading/compiling GPU
// programs..."). Recompiled programs' pipelines are rebuilt through the reload callbacks when
// `rebuild_pipelines` is set. Returns how many programs were compiled (not loaded from cache).
u32 compile_programs(const Core::Ref* programs, u32 count, bool force_compile, bool rebuild_pipelines,
                     bool force_cache);
// Start-up: every record, all flags false ("Compiling Shaders...").
u32 compile_all_programs();
// Timed log block "Creating GPU program resources...": compiles programs that still have no
// code, then creates their shader modules and stage infos. A replaced module is destroyed at once:
// pipelines built from it do not need it any more. A program without code gets no module (ERROR).
void create_program_resources(const Core::Ref* programs, u32 count);
void create_all_program_resources();

// The set-0 resources of every listed program, merged (same binding: stage flags ORed), sorted
// by binding and unique. Entries are appended to `out` (cleared first).
void reflect_set0(const Core::Ref* programs, u32 count, Core::Array<ReflectedResource>& out);

// Called with the programs that were recompiled while running (hot reload), after their new
// shader modules exist, so pipelines using them can be rebuilt. Registering twice does nothing.
using ProgramsReloadedCallback = void (*)(const Core::Ref* programs, u32 count);
void add_programs_reloaded_callback(ProgramsReloadedCallback callback);
void remove_programs_reloaded_callback(ProgramsReloadedCallback callback);

// The file watcher's entry (also callable directly): recompiles every program whose source file
// name is `file_name` or that included it, and rebuilds their pipelines. Returns how many
// programs were recompiled.
u32 on_file_changed(const char* file_name);

Core::Ref find(Core::Name name);
bool is_live(Core::Ref program);
u32 active_count();
// Every live record, in slot order.
void get_all(Core::Array<Core::Ref>& out);

// Accessors (null/empty for dead handles).
Core::Name get_name(Core::Ref program);
u64 get_uuid(Core::Ref program);
GpuProgramType get_type(Core::Ref program);
VkShaderStageFlagBits get_stage_flag(Core::Ref program);
VkShaderModule get_module(Core::Ref program);
// Stage flag, module and entry point; pNext/flags/specialisation empty. The entry point string
// lives as long as the record.
VkPipelineShaderStageCreateInfo get_stage_info(Core::Ref program);
const Core::Array<u32>* get_spirv(Core::Ref program);
// Files pulled in through #include during the last preprocessing, as the resolver found them
// (shader folder or including file's folder, a "/", the name as written).
const Core::Array<Core::String>* get_included_files(Core::Ref program);
const char* get_source_file(Core::Ref program);
const char* get_entry_point(Core::Ref program);
const char* get_defines(Core::Ref program);

// "gpu_program_" followed by the name hash in decimal.
Core::String cache_name(Core::Name program_name);
// Counters since init, for tests and benchmarks.
u32 compiled_count();
u32 cache_load_count();
} // namespace Lumbra::Renderer::ResourcesGpuProgram
