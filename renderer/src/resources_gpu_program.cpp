// GPU program records, their compilation from GLSL (glslang, SPIRV-Tools), the shader cache
// decisions, shader modules, set-0 reflection (SPIRV-Cross) and hot reload.
#include "renderer/src/resources_gpu_program.h"

#include "core/component_storage.h"
#include "core/file_system.h"
#include "core/file_watcher.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/platform/files.h"
#include "core/platform/platform.h"
#include "core/resource_registry.h"
#include "core/settings.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/shader_cache.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv-tools/optimizer.hpp>
#include <spirv_cross_c.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace Lumbra::Renderer::ResourcesGpuProgram
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;
using Core::String;

constexpr const char* defines_marker = "/* __PREPROCESSOR DEFINES__ */";

// Text, code and GPU objects of one record; indexed by slot so a record's data stays put while
// the dense arrays of the storage shuffle.
struct ProgramData
{
  String source_file;
  Name entry_point; // interned: its text outlives every stage info handed out
  String defines;
  Array<u32> spirv;
  Array<String> included_files;
  VkShaderModule module = VK_NULL_HANDLE;
};

struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 data_source_field = 0;
  u32 type_field = 0;
  u32 flags_field = 0;
  Array<ProgramData> data; // by slot
  Array<ProgramsReloadedCallback> reloaded_callbacks;
  u32 compiled = 0;
  u32 loaded_from_cache = 0;
} state;

bool live(Ref program)
{
  return state.initialized && program.valid() && Core::is_live(state.storage, program);
}

// Slot-form handle of a live record (dense-form handles are turned into their slot's).
Ref slot_ref(Ref program)
{
  return program.is_dense() ? Core::handle_at(state.storage, program.index()) : program;
}

ProgramData& data_of(Ref program)
{
  return state.data[slot_ref(program).index()];
}

template <typename T> T& field(u32 index, Ref program)
{
  return Core::field_at<T>(state.storage, index, program);
}

// The engine's own shaders. The setting at its default names the "shaders" folder beside the
// executable, where the build (and an install) puts them, so a data folder works wherever it is;
// any other value is a folder relative to the data folder.
std::string shader_directory()
{
  const Name default_path = LB_NAME("../../shaders");
  const Name path = Core::get_setting_or(LB_NAME("internal_asset_shader_path"), default_path);
  if (path == default_path)
    return Core::Platform::executable_folder() + "shaders";
  return path.text();
}

std::string file_name_part(const std::string& path)
{
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string folder_part(const std::string& path)
{
  const size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A whole file as it stands on disk, quietly: a missing source is a normal case (shipped builds).
bool read_text_file(const std::string& path, std::string& text)
{
  const Core::Platform::FileHandle file = Core::Platform::open_for_reading(path.c_str());
  if (file == Core::Platform::no_file)
    return false;
  u64 size = 0;
  bool read = Core::Platform::get_file_size(file, size) && size < (u64(1) << 30);
  if (read)
  {
    text.resize(static_cast<size_t>(size));
    read = size == 0 || Core::Platform::read_at(file, 0, text.data(), text.size());
  }
  Core::Platform::close_file(file);
  return read;
}

void on_watched_file_changed(const char* file_name)
{
  on_file_changed(file_name);
}

void watch_folder(const std::string& folder)
{
  std::error_code error;
  if (std::filesystem::is_directory(folder, error))
    Core::SimpleFileWatcher::watch(folder.c_str(), &on_watched_file_changed);
}

// Resolves `#include "x"` against a stack of folders: the program's folder first, then the
// folder of each file being included while it is processed, searched from the innermost out.
// Angle-bracket includes are left unresolved. A virtual class because glslang asks for one.
class DirStackFileIncluder final : public glslang::TShader::Includer
{
public:
  DirStackFileIncluder(const std::string& source_folder, Array<String>& included) : included_files(included)
  {
    folders.push_back(source_folder);
  }

  IncludeResult* includeLocal(const char* header_name, const char*, size_t inclusion_depth) override
  {
    // Depth 1 is an include of the program's own source, whose folder sits at the bottom.
    if (inclusion_depth >= 1 && folders.size() > inclusion_depth)
      folders.resize(inclusion_depth);
    for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder)
    {
      const std::string path = *folder + "/" + header_name;
      auto* text = new std::string();
      if (!read_text_file(path, *text))
      {
        delete text;
        continue;
      }
      record(path);
      folders.push_back(folder_part(path));
      return new IncludeResult(path, text->data(), text->size(), text);
    }
    return nullptr;
  }

  IncludeResult* includeSystem(const char*, const char*, size_t) override { return nullptr; }

  void releaseInclude(IncludeResult* result) override
  {
    if (!result)
      return;
    delete static_cast<std::string*>(result->userData);
    delete result;
  }

private:
  void record(const std::string& path)
  {
    for (const String& known : included_files)
      if (known == path.c_str())
        return;
    included_files.push_back(String(path.c_str()));
  }

  std::vector<std::string> folders;
  Array<String>& included_files;
};

// The text the cache hash covers: the source after define injection with every local
// `#include "x"` replaced by the file's own expanded text, found the way DirStackFileIncluder
// finds it. Comments stay, so any edit of a used file counts as a change. glslang's own
// preprocessor would need its built-in symbol tables, whose set-up costs more than everything
// else a start with a full cache does. Each file is expanded once per program (include guards
// and cycles need nothing more). False with `error` set when an include cannot be found.
bool expand_includes(const std::string& text, std::vector<std::string>& folders, Array<String>& included,
                     std::string& out, std::string& error)
{
  size_t line_start = 0;
  while (line_start < text.size())
  {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string::npos)
      line_end = text.size();
    const std::string_view line(text.data() + line_start, line_end - line_start);
    size_t at = line.find_first_not_of(" \t");
    bool is_include = at != std::string_view::npos && line[at] == '#';
    size_t name_start = 0, name_end = 0;
    if (is_include)
    {
      at = line.find_first_not_of(" \t", at + 1);
      is_include = at != std::string_view::npos && line.substr(at, 7) == "include";
      if (is_include)
      {
        name_start = line.find_first_not_of(" \t", at + 7);
        is_include = name_start != std::string_view::npos && line[name_start] == '"';
        name_end = is_include ? line.find('"', name_start + 1) : std::string_view::npos;
        is_include = name_end != std::string_view::npos;
      }
    }
    if (!is_include)
    {
      out.append(line);
      out += '\n';
      line_start = line_end + 1;
      continue;
    }
    const std::string name(line.substr(name_start + 1, name_end - name_start - 1));
    bool found = false;
    for (size_t f = folders.size(); f-- > 0 && !found;)
    {
      const std::string path = folders[f] + "/" + name;
      std::string included_text;
      if (!read_text_file(path, included_text))
        continue;
      found = true;
      const bool seen = std::any_of(included.begin(), included.end(),
                                    [&](const String& known) { return known == path.c_str(); });
      if (seen)
        break;
      included.push_back(String(path.c_str()));
      folders.push_back(folder_part(path));
      const bool expanded = expand_includes(included_text, folders, included, out, error);
      folders.pop_back();
      if (!expanded)
        return false;
    }
    if (!found)
    {
      error = "Cannot find the included file '" + name + "'.";
      return false;
    }
    line_start = line_end + 1;
  }
  return true;
}

EShLanguage glslang_stage(GpuProgramType type)
{
  switch (type)
  {
  case GpuProgramType::Fragment:
    return EShLangFragment;
  case GpuProgramType::Geometry:
    return EShLangGeometry;
  case GpuProgramType::Compute:
    return EShLangCompute;
  default:
    return EShLangVertex;
  }
}

VkShaderStageFlagBits vulkan_stage(GpuProgramType type)
{
  switch (type)
  {
  case GpuProgramType::Fragment:
    return VK_SHADER_STAGE_FRAGMENT_BIT;
  case GpuProgramType::Geometry:
    return VK_SHADER_STAGE_GEOMETRY_BIT;
  case GpuProgramType::Compute:
    return VK_SHADER_STAGE_COMPUTE_BIT;
  default:
    return VK_SHADER_STAGE_VERTEX_BIT;
  }
}

constexpr EShMessages compile_messages = static_cast<EShMessages>(EShMsgSpvRules | EShMsgVulkanRules);

// glslang keeps the string and name arrays, not copies: both must outlive the shader.
void configure_shader(glslang::TShader& shader, EShLanguage stage, const char* const* source,
                      const char* const* source_name, const char* entry_point)
{
  shader.setStringsWithLengthsAndNames(source, nullptr, source_name, 1);
  shader.setEntryPoint(entry_point);
  shader.setSourceEntryPoint(entry_point);
  shader.setEnvInput(glslang::EShSourceGlsl, stage, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_2);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_5);
}

void log_compiler_logs(const char* info_log, const char* debug_log)
{
  Core::Log::indent();
  if (info_log && *info_log)
    LB_WARNING("%s", info_log);
  if (debug_log && *debug_log)
    LB_WARNING("%s", debug_log);
  Core::Log::unindent();
}

// Loads the cached code of a program; the program keeps its code when the cache has none.
bool load_from_cache(ProgramData& program, const String& cache_name)
{
  if (!ShaderCache::read_code(cache_name.c_str(), program.spirv))
    return false;
  ++state.loaded_from_cache;
  return true;
}

// The replacement text of the defines marker: each ";"-separated piece on its own line.
std::string joined_defines(const String& defines)
{
  std::string joined;
  size_t start = 0;
  Core::Log::indent();
  while (start <= defines.size())
  {
    size_t end = defines.find(';', start);
    if (end == String::npos)
      end = defines.size();
    const std::string piece(defines.data() + start, end - start);
    if (!piece.empty())
    {
      LB_INFO("%s", piece.c_str());
      joined += piece;
      joined += '\n';
    }
    start = end + 1;
  }
  Core::Log::unindent();
  return joined;
}

void replace_all(std::string& text, const char* marker, const std::string& replacement)
{
  const size_t marker_length = std::strlen(marker);
  size_t position = 0;
  while ((position = text.find(marker, position)) != std::string::npos)
  {
    text.replace(position, marker_length, replacement);
    position += replacement.size();
  }
}

// Steps 3 to 12 of one program. Returns true when the program was compiled.
bool compile_one(Ref program, bool force_compile, bool force_cache)
{
  ProgramData& program_data = data_of(program);
  const Name name = field<Name>(state.name_field, program);
  const GpuProgramType type = field<GpuProgramType>(state.type_field, program);
  const String cache = cache_name(name);

  if (force_cache)
  {
    LB_INFO("Loading from cache forced (not checking for changes)...");
    if (load_from_cache(program_data, cache))
      return false;
  }

  const EShLanguage stage = glslang_stage(type);
  const std::string source_path = shader_directory() + "/" + program_data.source_file.c_str();
  std::string source;
  if (!read_text_file(source_path, source))
  {
    load_from_cache(program_data, cache);
    return false;
  }

  if (!program_data.defines.empty())
  {
    LB_INFO("Adding preprocessor defines...");
    replace_all(source, defines_marker, joined_defines(program_data.defines));
  }
  else
  {
    replace_all(source, defines_marker, std::string());
  }

  const char* entry_point = program_data.entry_point.text();
  const char* const source_text = source.c_str();
  const char* const source_name = source_path.c_str();
  const TBuiltInResource* resources = GetDefaultResources();
  Array<String> included;
  std::string preprocessed;
  std::string include_error;
  std::vector<std::string> folders{folder_part(source_path)};
  if (!expand_includes(source, folders, included, preprocessed, include_error))
  {
    LB_WARNING("Pre-processing of GPU program failed...");
    log_compiler_logs(include_error.c_str(), nullptr);
    load_from_cache(program_data, cache);
    return false;
  }
  program_data.included_files.swap(included);
  for (const String& file : program_data.included_files)
    watch_folder(folder_part(file.c_str()));
  const u32 hash = Core::hash_name(preprocessed.c_str());

  u32 cached_hash = 0;
  const bool cache_current = ShaderCache::find_hash(cache.c_str(), cached_hash) && cached_hash == hash;
  // A current index entry is only trusted when its code loads and validates; otherwise the
  // program is compiled rather than left without code.
  if (!force_compile && cache_current && load_from_cache(program_data, cache))
    return false;

  LB_INFO("Compiling GPU program '%s'...", program_data.source_file.c_str());
  glslang::TShader shader(stage);
  configure_shader(shader, stage, &source_text, &source_name, entry_point);
  Array<String> ignored;
  DirStackFileIncluder includer(folder_part(source_path), ignored);
  if (!shader.parse(resources, 100, ECoreProfile, false, false, compile_messages, includer))
  {
    LB_WARNING("Parsing of GPU program failed...");
    log_compiler_logs(shader.getInfoLog(), shader.getInfoDebugLog());
    load_from_cache(program_data, cache);
    return false;
  }
  glslang::TProgram linked;
  linked.addShader(&shader);
  if (!linked.link(compile_messages))
  {
    LB_WARNING("Linking of GPU program failed...");
    log_compiler_logs(linked.getInfoLog(), linked.getInfoDebugLog());
    load_from_cache(program_data, cache);
    return false;
  }

  std::vector<u32> generated;
  glslang::SpvOptions options;
  options.generateDebugInfo = true;
  options.disableOptimizer = true;
  spv::SpvBuildLogger logger;
  glslang::GlslangToSpv(*linked.getIntermediate(stage), generated, &logger, &options);
  const std::string generator_messages = logger.getAllMessages();
  if (!generator_messages.empty())
    LB_INFO("%s", generator_messages.c_str());

  spvtools::Optimizer optimizer(SPV_ENV_VULKAN_1_2);
  optimizer.SetMessageConsumer([](spv_message_level_t, const char*, const spv_position_t&,
                                  const char* message) { LB_INFO("SPIRV-Opt: %s", message); });
  optimizer.RegisterPerformancePasses();
  optimizer.RegisterSizePasses();
  std::vector<u32> optimized;
  if (!optimizer.Run(generated.data(), generated.size(), &optimized))
  {
    // The generator's code is valid as it is; only slower.
    LB_WARNING("SPIRV-Opt: optimising GPU program '%s' failed; using unoptimised code.", name.text());
    optimized.swap(generated);
  }
  program_data.spirv.assign(optimized.begin(), optimized.end());

  ShaderCache::set_hash(cache.c_str(), hash);
  ShaderCache::write_code(cache.c_str(), program_data.spirv.data(), program_data.spirv.size());
  ShaderCache::save_index();
  ++state.compiled;
  return true;
}

void create_module(Ref program)
{
  ProgramData& program_data = data_of(program);
  const Name name = field<Name>(state.name_field, program);
  const VkDevice device = RenderSystem::get_device();
  if (!device)
    return;
  if (program_data.spirv.empty())
  {
    LB_ERROR("GPU program '%s' has no code; its shader module cannot be created!", name.text());
    return;
  }
  VkShaderModuleCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  info.codeSize = program_data.spirv.size() * sizeof(u32);
  info.pCode = program_data.spirv.data();
  VkShaderModule module = VK_NULL_HANDLE;
  if (!LB_VK_CHECK(vkCreateShaderModule(device, &info, nullptr, &module)))
    return;
  // Pipelines keep what they need from a module once created, so the old one can go at once.
  if (program_data.module)
    vkDestroyShaderModule(device, program_data.module, nullptr);
  program_data.module = module;
  Helper::set_debug_name(VK_OBJECT_TYPE_SHADER_MODULE, module, name.text());
}

void destroy_module(ProgramData& program_data)
{
  if (program_data.module && RenderSystem::get_device())
    vkDestroyShaderModule(RenderSystem::get_device(), program_data.module, nullptr);
  program_data.module = VK_NULL_HANDLE;
}

u8 reflected_kind(spvc_resource_type type, const char* name)
{
  switch (type)
  {
  case SPVC_RESOURCE_TYPE_UNIFORM_BUFFER:
    return (std::strcmp(name, "PerFrame") == 0 || std::strcmp(name, "PerInstance") == 0 ||
            std::strcmp(name, "PerMaterial") == 0)
               ? ReflectedKind::managed_uniform_buffer
               : ReflectedKind::uniform_buffer;
  case SPVC_RESOURCE_TYPE_STORAGE_BUFFER:
    return ReflectedKind::storage_buffer;
  case SPVC_RESOURCE_TYPE_SAMPLED_IMAGE:
    return ReflectedKind::combined_image_sampler;
  case SPVC_RESOURCE_TYPE_SEPARATE_IMAGE:
    return ReflectedKind::sampled_image;
  case SPVC_RESOURCE_TYPE_STORAGE_IMAGE:
    return ReflectedKind::storage_image;
  default:
    return ReflectedKind::sampler;
  }
}

VkDescriptorType descriptor_type_of(u8 kind)
{
  switch (kind)
  {
  case ReflectedKind::managed_uniform_buffer:
    return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
  case ReflectedKind::storage_buffer:
    return VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
  case ReflectedKind::combined_image_sampler:
    return VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  case ReflectedKind::sampled_image:
    return VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE;
  case ReflectedKind::storage_image:
    return VK_DESCRIPTOR_TYPE_STORAGE_IMAGE;
  case ReflectedKind::sampler:
    return VK_DESCRIPTOR_TYPE_SAMPLER;
  default:
    return VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  }
}

// Runs `visit(compiler, resources)` over a SPIRV-Cross compiler of the program's code.
template <typename Visit> void with_reflection(Ref program, Visit&& visit)
{
  const ProgramData& program_data = data_of(program);
  if (program_data.spirv.empty())
    return;
  spvc_context context = nullptr;
  if (spvc_context_create(&context) != SPVC_SUCCESS)
    return;
  spvc_parsed_ir ir = nullptr;
  spvc_compiler compiler = nullptr;
  spvc_resources resources = nullptr;
  if (spvc_context_parse_spirv(context, program_data.spirv.data(), program_data.spirv.size(), &ir) ==
          SPVC_SUCCESS &&
      spvc_context_create_compiler(context, SPVC_BACKEND_GLSL, ir, SPVC_CAPTURE_MODE_COPY, &compiler) ==
          SPVC_SUCCESS &&
      spvc_compiler_create_shader_resources(compiler, &resources) == SPVC_SUCCESS)
    visit(compiler, resources);
  else
    LB_WARNING("Reflection of GPU program '%s' failed: %s", field<Name>(state.name_field, program).text(),
               spvc_context_get_last_error_string(context));
  spvc_context_destroy(context);
}

void reflect_program(Ref program, Array<ReflectedResource>& out)
{
  const VkShaderStageFlags stage = vulkan_stage(field<GpuProgramType>(state.type_field, program));
  with_reflection(
      program,
      [&](spvc_compiler compiler, spvc_resources resources)
      {
        constexpr spvc_resource_type types[] = {
            SPVC_RESOURCE_TYPE_UNIFORM_BUFFER, SPVC_RESOURCE_TYPE_STORAGE_BUFFER,
            SPVC_RESOURCE_TYPE_STORAGE_IMAGE,  SPVC_RESOURCE_TYPE_SAMPLED_IMAGE,
            SPVC_RESOURCE_TYPE_SEPARATE_IMAGE, SPVC_RESOURCE_TYPE_SEPARATE_SAMPLERS};
        for (spvc_resource_type type : types)
        {
          const spvc_reflected_resource* list = nullptr;
          size_t count = 0;
          if (spvc_resources_get_resource_list_for_type(resources, type, &list, &count) != SPVC_SUCCESS)
            continue;
          for (size_t i = 0; i < count; ++i)
          {
            if (spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationDescriptorSet) != 0)
              continue;
            const char* name = list[i].name ? list[i].name : "";
            ReflectedResource entry;
            entry.name = *name ? Name(name) : Name();
            entry.set = 0;
            entry.binding = spvc_compiler_get_decoration(compiler, list[i].id, SpvDecorationBinding);
            entry.kind = reflected_kind(type, name);
            entry.descriptor_type = descriptor_type_of(entry.kind);
            entry.count = 1;
            const spvc_type resource_type = spvc_compiler_get_type_handle(compiler, list[i].type_id);
            for (unsigned d = 0; resource_type && d < spvc_type_get_num_array_dimensions(resource_type); ++d)
              entry.count *= std::max<u32>(1u, spvc_type_get_array_dimension(resource_type, d));
            entry.stage_flags = stage;
            out.push_back(entry);
          }
        }
      });
}

void call_reloaded_callbacks(const Array<Ref>& programs)
{
  if (programs.empty())
    return;
  // A copy: a callback may register or remove callbacks.
  const Array<ProgramsReloadedCallback> callbacks = state.reloaded_callbacks;
  for (ProgramsReloadedCallback callback : callbacks)
    callback(programs.data(), static_cast<u32>(programs.size()));
}
} // namespace

void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing GPU Program Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("GpuProgram"), state.storage, &state.flags_field);

  using Core::FieldFlags::not_serialized;
  Core::ComponentStorage& storage = state.storage;
  Core::init_storage(storage, LB_NAME("GpuProgram"), id, false);
  state.name_field = Core::add_field(storage, "name", "Name", Name());
  state.data_source_field = Core::add_field(storage, "dataSource", "Name", Name());
  state.type_field = Core::add_field(storage, "undefined", nullptr, GpuProgramType::Vertex, not_serialized);
  state.flags_field = Core::add_field(storage, "undefined", nullptr, u8(0), not_serialized);
  state.data.clear();
  state.compiled = 0;
  state.loaded_from_cache = 0;

  glslang::InitializeProcess();
  ShaderCache::load_index();
  watch_folder(shader_directory());
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

void shutdown()
{
  if (!state.initialized)
    return;
  Core::SimpleFileWatcher::unwatch(&on_watched_file_changed);
  for (ProgramData& program_data : state.data)
    destroy_module(program_data);
  state.data.clear();
  state.reloaded_callbacks.clear();
  Core::unregister_resource_type(LB_NAME("GpuProgram"));
  Core::Memory::free(Core::Memory::main_heap(), state.storage.block);
  state.storage = Core::ComponentStorage{};
  ShaderCache::clear_index();
  glslang::FinalizeProcess();
  state.initialized = false;
}

Ref create_program(const GpuProgramDescription& description)
{
  if (!state.initialized || !description.name.valid())
    return Core::invalid_ref;
  Ref program = find(description.name);
  if (!program.valid())
  {
    program = Core::create_object(state.storage, Core::invalid_ref);
    if (!program.valid())
      return program;
    if (state.data.size() <= program.index())
      state.data.resize(program.index() + 1u);
    destroy_module(state.data[program.index()]);
    state.data[program.index()] = ProgramData{};
  }
  if (description.uuid != 0)
    field<u64>(Core::uuid_field, program) = description.uuid;
  field<Name>(state.name_field, program) = description.name;
  field<Name>(state.data_source_field, program) = description.data_source;
  field<GpuProgramType>(state.type_field, program) = description.type;
  ProgramData& program_data = data_of(program);
  program_data.source_file = description.source_file ? description.source_file : "";
  program_data.entry_point =
      Name(description.entry_point && *description.entry_point ? description.entry_point : "main");
  program_data.defines = description.defines ? description.defines : "";
  return program;
}

u32 load_definitions(const char* folder, const char* extension)
{
  if (!state.initialized)
    return 0;
  Array<Core::FileListingEntry> listing;
  Core::list_files(folder, extension, listing, Core::SourceFlags::resources);
  u32 loaded = 0;
  for (const Core::FileListingEntry& file : listing)
  {
    Array<u8> bytes;
    if (!Core::read_file(file.path.c_str(), bytes, Core::SourceFlags::resources))
      continue;
    Core::JsonDocument document;
    if (!Core::parse_json(bytes, document))
      continue;
    if (!document.IsObject() || !document.HasMember("name") || !document["name"].IsString() ||
        document["name"].GetStringLength() == 0)
    {
      LB_WARNING("GPU program definition '%s' has no \"name\"; skipped.", file.path.c_str());
      continue;
    }
    // Members hold the value itself or an object whose "value" holds it.
    const Core::JsonValue* properties = document.HasMember("properties") && document["properties"].IsObject()
                                            ? &document["properties"]
                                            : nullptr;
    auto property = [&](const char* key) -> const Core::JsonValue*
    {
      if (!properties || !properties->HasMember(key))
        return nullptr;
      const Core::JsonValue& value = (*properties)[key];
      if (value.IsObject())
        return value.HasMember("value") ? &value["value"] : nullptr;
      return &value;
    };
    auto text = [&](const char* key, const char* fallback) -> const char*
    {
      const Core::JsonValue* value = property(key);
      if (!value)
        return fallback;
      if (!value->IsString())
      {
        LB_WARNING("GPU program definition '%s': \"%s\" is not a string; using \"%s\".", file.path.c_str(),
                   key, fallback);
        return fallback;
      }
      return value->GetString();
    };

    GpuProgramDescription description;
    description.name = Name(document["name"].GetString());
    description.data_source = file.data_source;
    if (const Core::JsonValue* uuid = property("uuid"); uuid && uuid->IsUint64())
      description.uuid = uuid->GetUint64();
    description.source_file = text("gpuProgramName", "");
    description.entry_point = text("entryPoint", "main");
    description.defines = text("preprocessorDefines", "");
    if (const Core::JsonValue* type = property("gpuProgramType"))
    {
      if (type->IsUint() && type->GetUint() <= 3)
        description.type = static_cast<GpuProgramType>(type->GetUint());
      else
        LB_WARNING("GPU program definition '%s': \"gpuProgramType\" must be a number from 0 to 3; using 0.",
                   file.path.c_str());
    }
    if (!*description.source_file)
      LB_WARNING("GPU program definition '%s' names no \"gpuProgramName\".", file.path.c_str());
    if (create_program(description).valid())
      ++loaded;
  }
  return loaded;
}

u32 compile_programs(const Ref* programs, u32 count, bool force_compile, bool rebuild_pipelines,
                     bool force_cache)
{
  if (!state.initialized)
    return 0;
  LB_INFO("Loading/compiling GPU programs...");
  Array<Ref> recompiled;
  for (u32 i = 0; i < count; ++i)
  {
    if (!live(programs[i]))
      continue;
    const Ref program = slot_ref(programs[i]);
    LB_INFO("Processing GPU program '%s'...", field<Name>(state.name_field, program).text());
    Core::Log::indent();
    if (compile_one(program, force_compile, force_cache))
      recompiled.push_back(program);
    Core::Log::unindent();
  }
  if (rebuild_pipelines)
  {
    // Only programs that already had modules are in use; others get theirs at resource creation.
    for (Ref program : recompiled)
      if (data_of(program).module)
        create_module(program);
    call_reloaded_callbacks(recompiled);
  }
  return static_cast<u32>(recompiled.size());
}

u32 compile_all_programs()
{
  Array<Ref> all;
  get_all(all);
  return compile_programs(all.data(), static_cast<u32>(all.size()), false, false, false);
}

void create_program_resources(const Ref* programs, u32 count)
{
  if (!state.initialized)
    return;
  Core::Log::begin_timed_block("Creating GPU program resources...");
  for (u32 i = 0; i < count; ++i)
  {
    if (!live(programs[i]))
      continue;
    const Ref program = slot_ref(programs[i]);
    if (data_of(program).spirv.empty())
      compile_programs(&program, 1, false, false, false);
    create_module(program);
  }
  Core::Log::end_timed_block();
}

void create_all_program_resources()
{
  Array<Ref> all;
  get_all(all);
  create_program_resources(all.data(), static_cast<u32>(all.size()));
}

void reflect_set0(const Ref* programs, u32 count, Array<ReflectedResource>& out)
{
  out.clear();
  if (!state.initialized)
    return;
  Array<ReflectedResource> all;
  for (u32 i = 0; i < count; ++i)
    if (live(programs[i]))
      reflect_program(slot_ref(programs[i]), all);
  std::stable_sort(all.begin(), all.end(),
                   [](const ReflectedResource& a, const ReflectedResource& b)
                   { return a.binding < b.binding; });
  for (const ReflectedResource& entry : all)
  {
    if (!out.empty() && out.back().binding == entry.binding)
    {
      ReflectedResource& merged = out.back();
      if (merged.kind != entry.kind || merged.name != entry.name)
        LB_WARNING(
            "Set-0 binding %u is declared differently by two programs ('%s' and '%s'); the first wins.",
            entry.binding, merged.name.text(), entry.name.text());
      merged.stage_flags |= entry.stage_flags;
      merged.count = std::max(merged.count, entry.count);
      continue;
    }
    out.push_back(entry);
  }
}

void add_programs_reloaded_callback(ProgramsReloadedCallback callback)
{
  if (callback && std::find(state.reloaded_callbacks.begin(), state.reloaded_callbacks.end(), callback) ==
                      state.reloaded_callbacks.end())
    state.reloaded_callbacks.push_back(callback);
}

void remove_programs_reloaded_callback(ProgramsReloadedCallback callback)
{
  state.reloaded_callbacks.erase(
      std::remove(state.reloaded_callbacks.begin(), state.reloaded_callbacks.end(), callback),
      state.reloaded_callbacks.end());
}

u32 on_file_changed(const char* file_name)
{
  if (!state.initialized || !file_name || !*file_name)
    return 0;
  const std::string changed = file_name_part(file_name);
  Array<Ref> affected;
  for (u32 i = 0; i < Core::active_count(state.storage); ++i)
  {
    const Ref program = Core::handle_at(state.storage, i);
    const ProgramData& program_data = data_of(program);
    bool uses = file_name_part(program_data.source_file.c_str()) == changed;
    for (const String& included : program_data.included_files)
      uses = uses || file_name_part(included.c_str()) == changed;
    if (uses)
      affected.push_back(program);
  }
  if (affected.empty())
    return 0;
  return compile_programs(affected.data(), static_cast<u32>(affected.size()), false, true, false);
}

Ref find(Name name)
{
  if (!state.initialized || !name.valid())
    return Core::invalid_ref;
  return Core::find_by_name(state.storage, state.name_field, name);
}

bool is_live(Ref program)
{
  return live(program);
}

u32 active_count()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}

void get_all(Array<Ref>& out)
{
  out.clear();
  if (!state.initialized)
    return;
  for (u32 i = 0; i < Core::active_count(state.storage); ++i)
    out.push_back(Core::handle_at(state.storage, i));
}

Name get_name(Ref program)
{
  return live(program) ? field<Name>(state.name_field, program) : Name();
}

u64 get_uuid(Ref program)
{
  return live(program) ? field<u64>(Core::uuid_field, program) : 0;
}

GpuProgramType get_type(Ref program)
{
  return live(program) ? field<GpuProgramType>(state.type_field, program) : GpuProgramType::Vertex;
}

VkShaderStageFlagBits get_stage_flag(Ref program)
{
  return vulkan_stage(get_type(program));
}

VkShaderModule get_module(Ref program)
{
  return live(program) ? data_of(program).module : VK_NULL_HANDLE;
}

VkPipelineShaderStageCreateInfo get_stage_info(Ref program)
{
  VkPipelineShaderStageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  info.stage = get_stage_flag(program);
  info.pName = "main";
  if (live(program))
  {
    info.module = data_of(program).module;
    info.pName = data_of(program).entry_point.text();
  }
  return info;
}

const Array<u32>* get_spirv(Ref program)
{
  return live(program) ? &data_of(program).spirv : nullptr;
}

const Array<String>* get_included_files(Ref program)
{
  return live(program) ? &data_of(program).included_files : nullptr;
}

const char* get_source_file(Ref program)
{
  return live(program) ? data_of(program).source_file.c_str() : "";
}

const char* get_entry_point(Ref program)
{
  return live(program) ? data_of(program).entry_point.text() : "";
}

const char* get_defines(Ref program)
{
  return live(program) ? data_of(program).defines.c_str() : "";
}

String cache_name(Name program_name)
{
  String name("gpu_program_");
  name += std::to_string(program_name.hash).c_str();
  return name;
}

u32 compiled_count()
{
  return state.compiled;
}

u32 cache_load_count()
{
  return state.loaded_from_cache;
}
} // namespace Lumbra::Renderer::ResourcesGpuProgram
