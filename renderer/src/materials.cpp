// Material passes (configuration, pipelines, resource sets) and material resources (files,
// per-material slots).
#include "renderer/src/materials.h"

#include "core/component_storage.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "core/uuid.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/named_ref.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/uniforms.h"

#include <cstring>

namespace Lumbra::Renderer::Materials
{
namespace
{
using Core::Array;
using Core::JsonDocument;
using Core::JsonValue;
using Core::Name;
using Core::Ref;

// The folder is used two ways: load_all lists it within the resource data sources, and save_all
// appends it to the given data source folder; either way "<name>" + extension names a material's
// file.
constexpr const char* folder = "managers/materials/";
constexpr const char* extension = ".material.json";

// Module-wide state shared by the pass configuration and the materials. Per-material fields live
// in the component storage. Pass lists sit outside it in passes_by_slot. Pass pipelines and
// resource sets are replaced together on each configuration load.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  // Field ids returned by add_field in init_material_manager; they stay 0 until then and are used
  // with field<T>() to reach a material's record.
  u32 name_field = 0;
  u32 source_field = 0;
  u32 slot_fields[2] = {};
  // Grown lazily by passes_of and never shrunk; a destroyed material's entry is only cleared, so a
  // reused slot starts from an empty list.
  Array<Array<Name>> passes_by_slot; // indexed by the handle's slot
  // Holds the name "default" and a cached handle that get_default re-resolves when it no longer
  // matches.
  NamedRef default_material;

  std::string config_name;
  Array<MaterialResourceSet> resource_sets;
  Array<MaterialPass> passes;
  // Bumped on every configuration load and on shutdown, so callers that saved an earlier value can
  // tell that MaterialPass indices and pipelines were replaced.
  u32 generation = 0;
} state;

// Returns 0 before init so the uninitialized storage is never queried.
u32 count_active()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}

// Typed access to one field of a material's record; index must be one of the field ids kept in
// state (or Core::uuid_field).
template <typename T> T& field(u32 index, Ref material)
{
  return Core::field_at<T>(state.storage, index, material);
}

// Resizes so any handle index has an entry, e.g. index 5 with size 3 grows the array to 6 with
// empty lists. It does not check liveness; public callers check is_live first.
Array<Name>& passes_of(Ref material)
{
  if (state.passes_by_slot.size() <= material.index())
    state.passes_by_slot.resize(material.index() + 1);
  return state.passes_by_slot[material.index()];
}

// Each held slot goes back to the uniform manager's pool and the field becomes no_offset, so a
// second call finds nothing to return and cannot push a slot twice.
void release_slots(Ref material)
{
  for (u32 which = 0; which < 2; ++which)
  {
    u32& slot = field<u32>(state.slot_fields[which], material);
    if (slot != Uniforms::no_offset)
      Uniforms::push_material_slot(slot);
    slot = Uniforms::no_offset;
  }
}

// Takes two fresh slots (after returning the held ones) and uploads the blocks. The block's
// content is the engine's to choose: material files carry no values, so it starts zeroed.
void register_material(Ref material)
{
  // Releasing first keeps a re-registered material from leaking the slots it already held.
  release_slots(material);
  // Without the uniform manager the material keeps no_offset in both fields, which get_slot
  // reports as "no slot".
  if (!Uniforms::is_initialized())
    return;
  for (u32 which = 0; which < 2; ++which)
  {
    const u32 slot = Uniforms::pop_material_slot();
    // The pool ran out. If this happens for the second slot, the material keeps the first slot and
    // only the second stays no_offset.
    if (slot == Uniforms::no_offset)
    {
      LB_WARNING("No per material uniform slot left for material '%s'.",
                 field<Name>(state.name_field, material).text());
      return;
    }
    field<u32>(state.slot_fields[which], material) = slot;
    const u8 block[Uniforms::material_block_size] = {};
    Uniforms::write_material_block(slot, block);
  }
}

// ---- Material pass configuration ----

u8 stage_of(const char* text)
{
  // Codes follow MaterialResourceEntry::stage: 0 vertex, 1 fragment, 3 compute. A misspelled stage
  // silently becomes vertex.
  if (std::strcmp(text, "Fragment") == 0)
    return 1;
  if (std::strcmp(text, "Compute") == 0)
    return 3;
  return 0; // "Vertex" and unknown names
}

// Returns the position in names, e.g. "NearestClamp" gives 2; an unknown name gives 0, the same as
// "LinearClamp", with no warning.
u8 sampler_of(const char* text)
{
  constexpr const char* names[] = {"LinearClamp", "LinearRepeat", "NearestClamp", "NearestRepeat", "Shadow"};
  for (u8 i = 0; i < 5; ++i)
    if (std::strcmp(text, names[i]) == 0)
      return i;
  return 0;
}

// The enum value is the matching name's position, e.g. "DoubleSided" in rasterizer_names gives
// RasterizerState(2). A missing member quietly gives fallback; a non-string or unknown value warns
// and gives fallback.
template <typename Enum, size_t N>
Enum enum_of(const JsonValue& object, const char* member, const char* const (&names)[N], Enum fallback,
             const char* pass)
{
  const auto found = object.FindMember(member);
  if (found == object.MemberEnd())
    return fallback;
  if (found->value.IsString())
    for (size_t i = 0; i < N; ++i)
      if (std::strcmp(found->value.GetString(), names[i]) == 0)
        return Enum(i);
  LB_WARNING("Material pass '%s' has an unknown \"%s\"; the default is used.", pass, member);
  return fallback;
}

// The order of each list is the enum value enum_of produces, so these lists must follow the
// enumerator order of their enums.
constexpr const char* depth_names[] = {"Default", "DefaultNoDepthTestAndWrite", "DefaultNoWrite",
                                       "DefaultNoDepthTest", "EqualNoWrite"};
constexpr const char* rasterizer_names[] = {"Default", "InvertedCulling", "DoubleSided", "Wireframe",
                                            "LineThick"};
constexpr const char* topology_names[] = {"TriangleList", "LineList"};
constexpr const char* blend_names[] = {"Default", "AlphaBlend"};

// The returned pointer points into the JSON document (or is fallback), so it is only usable while
// that document lives; callers copy it into Name or std::string.
const char* string_member(const JsonValue& object, const char* member, const char* fallback = "")
{
  const auto found = object.FindMember(member);
  return found != object.MemberEnd() && found->value.IsString() ? found->value.GetString() : fallback;
}

// The three uniform blocks the uniform manager supplies; read_resource_sets entries naming them
// are rebound as dynamic buffers in build_material_pass.
bool is_automatic_block(Name name)
{
  return name == LB_NAME("PerFrame") || name == LB_NAME("PerInstance") || name == LB_NAME("PerMaterial");
}

// Appends to state.resource_sets, so the caller must have cleared it first;
// destroy_material_passes does. A set without a "resources" array is still added, with no entries.
// Sets with duplicate names are all kept, but find_resource_set only ever returns the first.
void read_resource_sets(const JsonValue& document)
{
  const auto found = document.FindMember("boundResources");
  if (found == document.MemberEnd())
    return;
  if (!found->value.IsArray())
  {
    LB_WARNING("The material pass config's \"boundResources\" is not an array; it is ignored.");
    return;
  }
  for (const JsonValue& set_value : found->value.GetArray())
  {
    if (!set_value.IsObject())
      continue;
    MaterialResourceSet set;
    set.name = Name(string_member(set_value, "name"));
    const auto resources = set_value.FindMember("resources");
    if (resources != set_value.MemberEnd() && resources->value.IsArray())
    {
      for (const JsonValue& entry_value : resources->value.GetArray())
      {
        // ["Buffer", buffer, binding, stage] or ["Image", image, binding, stage, sampler].
        if (!entry_value.IsArray() || entry_value.Size() < 4 || !entry_value[0].IsString() ||
            !entry_value[1].IsString() || !entry_value[2].IsString() || !entry_value[3].IsString())
        {
          LB_WARNING("Resource set '%s' has a malformed entry; it is skipped.", set.name.text());
          continue;
        }
        MaterialResourceEntry entry;
        // kind follows MaterialResourceEntry: 1 buffer, 0 image.
        const bool buffer = std::strcmp(entry_value[0].GetString(), "Buffer") == 0;
        if (!buffer && std::strcmp(entry_value[0].GetString(), "Image") != 0)
        {
          LB_WARNING("Resource set '%s' has an entry of unknown kind '%s'; it is skipped.", set.name.text(),
                     entry_value[0].GetString());
          continue;
        }
        entry.kind = buffer ? 1 : 0;
        entry.resource = Name(entry_value[1].GetString());
        entry.binding = Name(entry_value[2].GetString());
        entry.stage = stage_of(entry_value[3].GetString());
        // Only images read a sampler, and only from an optional fifth string; otherwise it stays
        // 0.
        if (!buffer && entry_value.Size() > 4 && entry_value[4].IsString())
          entry.sampler = sampler_of(entry_value[4].GetString());
        // Entries past 64 in one set are dropped without a warning.
        if (set.entries.size() < 64)
          set.entries.push_back(entry);
      }
    }
    state.resource_sets.push_back(set);
  }
}

// Linear search; the returned index is what MaterialPass::resource_set stores, and -1 means
// "none".
i32 find_resource_set(Name name)
{
  for (u32 i = 0; i < state.resource_sets.size(); ++i)
    if (state.resource_sets[i].name == name)
      return i32(i);
  return -1;
}

// Checks run in order: a name, a mesh step with a valid render pass, then no earlier pass of the
// same name. Any failure returns false with nothing added. A missing GPU program only warns; it is
// left out of reflection. On success one MaterialPass with its layout and pipeline is appended to
// state.passes.
bool build_material_pass(const JsonValue& object)
{
  MaterialPass pass;
  pass.name = Name(string_member(object, "name"));
  if (!pass.name.valid())
  {
    LB_WARNING("A material pass has no \"name\"; it is skipped.");
    return false;
  }
  const char* name = pass.name.text();
  const char* step_name = string_member(object, "renderPass");
  pass.render_step = Name(step_name);
  const GenericPassEntry step = find_generic_pass(pass.render_step);
  if (!step.valid() || !step.pass->get_render_pass().valid())
  {
    LB_WARNING("Render pass '%s' not found, skipping material pass '%s'...", step_name, name);
    return false;
  }
  // The check is against passes already built in this load, so the first definition of a name
  // wins.
  if (find_material_pass(pass.name) >= 0)
  {
    LB_WARNING("Material pass '%s' is defined twice; the second is skipped.", name);
    return false;
  }

  PipelineDescription description;
  description.name = pass.name;
  description.render_pass = step.pass->get_render_pass();
  const char* vertex_name = string_member(object, "baseVertexGpuProgram");
  const char* fragment_name = string_member(object, "baseFragmentGpuProgram");
  // An empty program name gives an invalid ref without a lookup or a warning; only a non-empty
  // name that is not found warns.
  description.vertex_program =
      *vertex_name ? ResourcesGpuProgram::find(Name(vertex_name)) : Core::invalid_ref;
  description.fragment_program =
      *fragment_name ? ResourcesGpuProgram::find(Name(fragment_name)) : Core::invalid_ref;
  if (*vertex_name && !description.vertex_program.valid())
    LB_WARNING("Material pass '%s' uses GPU program '%s', which does not exist.", name, vertex_name);
  if (*fragment_name && !description.fragment_program.valid())
    LB_WARNING("Material pass '%s' uses GPU program '%s', which does not exist.", name, fragment_name);
  description.vertex_layout = Name(string_member(object, "vertexLayout", "Mesh"));
  description.rasterizer =
      enum_of(object, "rasterizationState", rasterizer_names, RasterizerState::Default, name);
  description.topology = enum_of(object, "inputAssemblyState", topology_names, Topology::TriangleList, name);
  description.depth = enum_of(object, "depthStencilState", depth_names, DepthState::Default, name);
  // At most 8 blend states are read. Anything but the string "AlphaBlend" becomes Default without
  // a warning. For example, ["AlphaBlend", 3, "X"] gives AlphaBlend, Default, Default and
  // blend_count 3.
  const auto blends = object.FindMember("blendStates");
  if (blends != object.MemberEnd() && blends->value.IsArray())
  {
    for (const JsonValue& blend : blends->value.GetArray())
    {
      if (description.blend_count == 8)
        break;
      BlendState state_value = BlendState::Default;
      if (blend.IsString() && std::strcmp(blend.GetString(), "AlphaBlend") == 0)
        state_value = BlendState::AlphaBlend;
      description.blends[description.blend_count++] = state_value;
    }
  }

  // Only valid programs are passed, so reflect_set0 receives 0, 1 or 2 programs and writes their
  // merged set-0 resources into pass.resources.
  Ref programs[2];
  u32 program_count = 0;
  if (description.vertex_program.valid())
    programs[program_count++] = description.vertex_program;
  if (description.fragment_program.valid())
    programs[program_count++] = description.fragment_program;
  ResourcesGpuProgram::reflect_set0(programs, program_count, pass.resources);

  // Here "boundResources" is a string naming one set, unlike the top-level array of the same key.
  // An unknown name warns and stores -1.
  const char* set_name = string_member(object, "boundResources");
  if (*set_name)
  {
    pass.resource_set = find_resource_set(Name(set_name));
    if (pass.resource_set < 0)
      LB_WARNING("Material pass '%s' names the unknown resource set '%s'.", name, set_name);
  }
  // Blocks the resource set feeds from the uniform manager are bound with dynamic offsets,
  // whatever the program calls them.
  if (const MaterialResourceSet* set = get_resource_set(pass.resource_set))
  {
    for (const MaterialResourceEntry& entry : set->entries)
    {
      // Only buffer entries whose resource is PerFrame, PerInstance or PerMaterial are considered.
      // They are matched to reflected resources by the entry's binding name, and only uniform
      // buffers among those are rewritten.
      if (entry.kind != 1 || !is_automatic_block(entry.resource))
        continue;
      for (ReflectedResource& resource : pass.resources)
      {
        if (resource.name == entry.binding &&
            (resource.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER ||
             resource.descriptor_type == VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC))
        {
          resource.kind = ReflectedKind::managed_uniform_buffer;
          resource.descriptor_type = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        }
      }
    }
  }
  // The layout is created after the dynamic rewrite above, so its descriptor types include the
  // dynamic uniform buffers.
  pass.layout = ResourcesPipelineLayout::create_pipeline_layout(pass.name, pass.resources.data(),
                                                                u32(pass.resources.size()));
  description.layout = pass.layout;
  pass.pipeline = ResourcesPipeline::create_pipeline(description);
  // pass is moved here, so name (its text pointer) must not be used after this line.
  state.passes.push_back(std::move(pass));
  return true;
}

// Resource sets are cleared with the passes because each MaterialPass::resource_set is an index
// into them.
void destroy_material_passes()
{
  for (MaterialPass& pass : state.passes)
    ResourcesPipeline::destroy_pipeline(pass.pipeline);
  state.passes.clear();
  state.resource_sets.clear();
}

// Returns false only when value is not an array. Non-string entries are skipped, and names past
// max_material_passes are dropped. Names are not checked against the configured passes.
bool read_name_list(const JsonValue& value, Array<Name>& out)
{
  if (!value.IsArray())
    return false;
  for (const JsonValue& entry : value.GetArray())
    if (entry.IsString() && out.size() < max_material_passes)
      out.push_back(Name(entry.GetString()));
  return true;
}
} // namespace

// A second call does nothing. The field ids are taken in add_field order and kept in state. The
// slot fields default to no_offset so a new record holds no slot.
void init_material_manager()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Material Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("Material"), state.storage);
  using Core::FieldFlags::not_serialized;
  Core::init_storage(state.storage, LB_NAME("Material"), id, false);
  state.name_field = Core::add_field(state.storage, "Name", "name", Name(), not_serialized);
  state.source_field = Core::add_field(state.storage, "DataSource", "name", Name(), not_serialized);
  state.slot_fields[0] =
      Core::add_field(state.storage, "undefined", nullptr, Uniforms::no_offset, not_serialized);
  state.slot_fields[1] =
      Core::add_field(state.storage, "undefined", nullptr, Uniforms::no_offset, not_serialized);
  state.passes_by_slot.clear();
  // The handle starts invalid; get_default resolves it by name on first use.
  state.default_material = NamedRef{LB_NAME("default"), Core::invalid_ref};
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

void shutdown_material_manager()
{
  if (!state.initialized)
    return;
  // Destroying a material lowers active_count, so the loop always takes the record at position 0
  // until none is left. This runs while the storage still exists, since release_slots reads its
  // fields.
  while (Core::active_count(state.storage) > 0)
    destroy_material(Core::handle_at(state.storage, 0));
  destroy_material_passes();
  // Bumping the generation and rebuilding draws before the storage is freed lets draw calls drop
  // their pass state.
  ++state.generation;
  DrawCalls::rebuild_after_material_reload();
  Core::unregister_resource_type(LB_NAME("Material"));
  Core::Memory::free(Core::Memory::main_heap(), state.storage.block);
  state.storage = Core::ComponentStorage{};
  state.passes_by_slot = Array<Array<Name>>();
  state.config_name.clear();
  state.initialized = false;
}

bool load_material_pass_config()
{
  Array<u8> bytes;
  if (!Core::read_file("config/material_pass_config.json", bytes, Core::SourceFlags::resources))
  {
    // A missing file still runs the loader with no bytes, so the old passes are cleared and
    // materials re-registered just as on a parse failure.
    load_material_pass_config_from(nullptr, 0);
    return false;
  }
  return load_material_pass_config_from(bytes.data(), bytes.size());
}

bool load_material_pass_config_from(const void* bytes, size_t size)
{
  // The old passes go first whatever happens, so a failed load leaves zero passes and still bumps
  // the generation.
  destroy_material_passes();
  ++state.generation;
  JsonDocument document;
  // Null bytes give false without calling the parser.
  bool ok = bytes && Core::parse_json(bytes, size, document); // logs the parser's message
  if (ok && !document.IsObject())
  {
    LB_WARNING("Failed to parse JSON file with the following error: '%s'", "Unknown error.");
    ok = false;
  }
  if (ok)
  {
    state.config_name = string_member(document, "name");
    LB_INFO("Loading material pass config '%s'...", state.config_name.c_str());
    read_resource_sets(document);
    const auto passes = document.FindMember("materialPasses");
    if (passes != document.MemberEnd() && passes->value.IsArray())
    {
      for (const JsonValue& object : passes->value.GetArray())
      {
        // The cap counts built passes only; entries that fail build_material_pass or are not
        // objects do not use up any of the 255.
        if (state.passes.size() == max_material_passes)
        {
          LB_WARNING("More than %u material passes; the rest are skipped.", max_material_passes);
          break;
        }
        if (object.IsObject())
          build_material_pass(object);
      }
    }
  }
  // Draws are rebuilt whether or not the load succeeded. Re-registering then hands every material
  // fresh, zeroed uniform blocks.
  DrawCalls::rebuild_after_material_reload();
  if (state.initialized)
    register_materials();
  return ok;
}

u32 material_pass_generation()
{
  return state.generation;
}

u32 material_pass_count()
{
  return u32(state.passes.size());
}

// Linear search; the index stays valid only until the next configuration load or shutdown.
i32 find_material_pass(Name name)
{
  for (u32 i = 0; i < state.passes.size(); ++i)
    if (state.passes[i].name == name)
      return i32(i);
  return -1;
}

// The pointer refers into state.passes, which the next load or shutdown clears.
const MaterialPass* get_material_pass(u32 index)
{
  return index < state.passes.size() ? &state.passes[index] : nullptr;
}

const MaterialResourceSet* get_resource_set(i32 index)
{
  return index >= 0 && u32(index) < state.resource_sets.size() ? &state.resource_sets[index] : nullptr;
}

const std::string& get_material_pass_config_name()
{
  return state.config_name;
}

Ref find(Name name)
{
  if (!state.initialized || !name.valid())
    return Core::invalid_ref;
  return Core::find_by_name(state.storage, state.name_field, name);
}

const Array<Name>* get_material_passes(Ref material)
{
  return is_live(material) ? &passes_of(material) : nullptr;
}

// The handle is re-resolved when it died or its slot now holds another name. For example, if
// "default" is destroyed and the slot is reused by another material, the names differ and
// find("default") runs again. The || keeps the field from being read through a dead handle.
Ref get_default()
{
  if (!is_live(state.default_material.ref) ||
      field<Name>(state.name_field, state.default_material.ref) != state.default_material.name)
    state.default_material.ref = find(state.default_material.name);
  return state.default_material.ref;
}

// An existing name is updated in place: same handle, passes replaced, slots renewed. The data
// source is only replaced when a valid one is given. Returns invalid before init, for an invalid
// name, or when the storage cannot create a record.
Ref create_material(Name name, const Array<Name>& material_passes, Name data_source)
{
  if (!state.initialized || !name.valid())
    return Core::invalid_ref;
  Ref material = find(name);
  if (!material.valid())
  {
    material = Core::create_object(state.storage, Core::invalid_ref);
    if (!material.valid())
      return material;
    field<Name>(state.name_field, material) = name;
    // A new record's slots are set to no_offset before register_material, whose release_slots
    // would otherwise push whatever the fields held.
    field<u32>(state.slot_fields[0], material) = Uniforms::no_offset;
    field<u32>(state.slot_fields[1], material) = Uniforms::no_offset;
  }
  if (data_source.valid())
    field<Name>(state.source_field, material) = data_source;
  passes_of(material) = material_passes;
  register_material(material);
  return material;
}

void destroy_material(Ref material)
{
  if (!is_live(material))
    return;
  // Slots and the pass list are dropped before the record is destroyed, while its fields can still
  // be read.
  release_slots(material);
  passes_of(material).clear();
  Core::destroy_object(state.storage, material);
}

bool is_live(Ref material)
{
  return state.initialized && Core::is_live(state.storage, material);
}

Name get_name(Ref material)
{
  return is_live(material) ? field<Name>(state.name_field, material) : Name();
}

u64 get_uuid(Ref material)
{
  // A stale handle reads as UUID 0.
  return is_live(material) ? field<u64>(Core::uuid_field, material) : 0;
}

Name get_data_source(Ref material)
{
  return is_live(material) ? field<Name>(state.source_field, material) : Name();
}

u32 get_slot(Ref material, u32 which)
{
  // which must be 0 or 1; anything else, or a stale handle, gives no_offset.
  return is_live(material) && which < 2 ? field<u32>(state.slot_fields[which], material)
                                        : Uniforms::no_offset;
}

u32 get_num_active()
{
  return count_active();
}

Core::ComponentStorage& get_storage()
{
  return state.storage;
}

Ref load_material_from(const void* bytes, size_t size, Name data_source)
{
  JsonDocument document;
  if (!Core::parse_json(bytes, size, document))
    return Core::invalid_ref;
  if (!document.IsObject())
  {
    LB_WARNING("A material file is not a JSON object; it is skipped.");
    return Core::invalid_ref;
  }
  // An empty object replaces a missing or non-object "properties", so the lookups below simply
  // find nothing.
  const JsonValue empty(rapidjson::kObjectType);
  const auto properties_member = document.FindMember("properties");
  const JsonValue& properties =
      properties_member != document.MemberEnd() && properties_member->value.IsObject()
          ? properties_member->value
          : empty;
  // The top-level "name" wins; "properties"/"name"/"value" is read only when it is absent. An
  // empty name or one longer than 255 characters (e.g. 300) rejects the file.
  std::string name = string_member(document, "name");
  const auto name_property = properties.FindMember("name");
  if (name.empty() && name_property != properties.MemberEnd() && name_property->value.IsObject())
    name = string_member(name_property->value, "value");
  if (name.empty() || name.size() > 255)
  {
    LB_WARNING("A material file has no usable name; it is skipped.");
    return Core::invalid_ref;
  }
  Array<Name> passes;
  const auto passes_property = properties.FindMember("materialPasses");
  if (passes_property != properties.MemberEnd())
  {
    const JsonValue& holder = passes_property->value;
    // A malformed "materialPasses" warns but the material is still created, with no passes.
    // read_name_list succeeds on any array, even if it skips entries.
    const auto value = holder.IsObject() ? holder.FindMember("value") : holder.MemberEnd();
    if (!holder.IsObject() || value == holder.MemberEnd() || !read_name_list(value->value, passes))
      LB_WARNING("Material '%s' has malformed \"materialPasses\"; it has none.", name.c_str());
  }
  // A file naming an existing material updates that material, including its UUID below.
  const Ref material = create_material(Name(name.c_str()), passes, data_source);
  u64 uuid = 0;
  if (material.valid())
    field<u64>(Core::uuid_field, material) = Core::read_uuid(properties, uuid) ? uuid : Core::new_uuid();
  return material;
}

void load_all()
{
  if (!state.initialized)
    return;
  Array<Core::FileListingEntry> files;
  // Files that fail to read or load are skipped silently, and the logged count is the number of
  // files listed, not materials loaded.
  Core::list_files(folder, extension, files, Core::SourceFlags::resources);
  for (const Core::FileListingEntry& file : files)
  {
    Array<u8> bytes;
    if (Core::read_file(file.path.c_str(), bytes, Core::SourceFlags::resources))
      load_material_from(bytes.data(), bytes.size(), file.data_source);
  }
  LB_INFO("Loaded %u material files...", u32(files.size()));
}

bool save_all(const char* data_source_folder)
{
  if (!state.initialized)
    return false;
  // Files go to "<data_source_folder>/managers/materials/<name>.material.json".
  const std::string target = std::string(data_source_folder ? data_source_folder : "") + "/" + folder;
  bool all_written = true;
  for (u32 position = 0; position < Core::active_count(state.storage); ++position)
  {
    const Ref material = Core::handle_at(state.storage, position);
    const char* name = get_name(material).text();
    // A name that would leave the material folder is not written; the other materials are still
    // saved, but the result becomes false.
    if (!Core::is_safe_data_path(name) || std::strchr(name, '/') || std::strchr(name, '\\'))
    {
      LB_WARNING("The material name '%s' is not a file name inside the material folder; it is not saved.",
                 name);
      all_written = false;
      continue;
    }
    // The document mirrors what load_material_from reads: a top-level "name", a UUID,
    // "name"/"value" and "materialPasses"/"value" under "properties". The data source is not
    // written.
    JsonDocument document(rapidjson::kObjectType);
    auto& allocator = document.GetAllocator();
    document.AddMember("name", JsonValue(name, allocator), allocator);
    JsonValue properties(rapidjson::kObjectType);
    Core::write_uuid(properties, allocator, get_uuid(material));
    JsonValue name_value(rapidjson::kObjectType);
    name_value.AddMember("value", JsonValue(name, allocator), allocator);
    properties.AddMember("name", name_value, allocator);
    JsonValue passes(rapidjson::kArrayType);
    for (Name pass : passes_of(material))
      passes.PushBack(JsonValue(pass.text(), allocator), allocator);
    JsonValue passes_value(rapidjson::kObjectType);
    passes_value.AddMember("value", passes, allocator);
    properties.AddMember("materialPasses", passes_value, allocator);
    document.AddMember("properties", properties, allocator);
    if (Core::write_json_file(target + name + extension, document))
      LB_INFO("Resource '%s' saved.", name);
    else
      all_written = false;
  }
  return all_written;
}

void register_materials()
{
  if (!state.initialized)
    return;
  // Every held slot goes back first, so a reload never needs more slots than materials.
  for (u32 position = 0; position < Core::active_count(state.storage); ++position)
    release_slots(Core::handle_at(state.storage, position));
  // The second pass runs only after every slot was returned by the first, so the pool is full when
  // slots are handed out.
  for (u32 position = 0; position < Core::active_count(state.storage); ++position)
    register_material(Core::handle_at(state.storage, position));
}
} // namespace Lumbra::Renderer::Materials
