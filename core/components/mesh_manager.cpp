// Mesh components: the property fields, the resolution of `meshName`, the draw calls per
// sub-mesh and material pass, and the per-camera filling of the visibility lists.
//
// Draws are built when a component's resources are loaded (the world loader calls that after all
// properties are set) and again whenever its mesh name changes afterwards; the per-frame work
// only writes instance data and list entries.
#include "core/components/mesh_manager.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/properties.h"
#include "core/log.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/materials.h"
#include "renderer/src/picking.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_mesh.h"

#include <glm/common.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Lumbra::Core::Components::MeshManager
{
namespace
{
namespace DrawCalls = Renderer::DrawCalls;
namespace Materials = Renderer::Materials;
namespace Meshes = Renderer::ResourcesMesh;

// One draw call made for one pass of one sub-mesh; the sub-mesh index is kept so that each frame
// the draw's colour can be read from that sub-mesh.
struct DrawEntry
{
  Ref draw;
  u32 sub_mesh = 0;
};

// Run-time data per slot (index: the component's slot).
struct Slot
{
  // The resolved mesh resource. It can be set while there are no draws (by read_mesh, or
  // set_mesh_name before loading), so get_mesh and get_local_bounds answer before resources are
  // loaded.
  Ref mesh;
  bool loaded = false; // load_resources ran and release_resources did not follow
  Array<DrawEntry> draws;
};

// The storage holds the reflected fields, which are indexed by dense position. `slots` holds the
// run-time data, indexed by slot; grow_slots keeps it at least as long as the storage's capacity.
struct State
{
  bool initialized = false;
  ComponentStorage storage;
  u32 mesh_name_field = 0;
  u32 color_tint_field = 0;
  u32 parameter_bias_field = 0;
  Array<Slot> slots;
  bool updater_added = false;
} state;

// Every public entry point checks this first, so an invalid handle, a handle of another type, a
// destroyed component or a call before init does nothing.
bool live(Ref component)
{
  return state.initialized && component.valid() && component.type_id() == TypeIds::mesh &&
         Core::is_live(state.storage, component);
}

// Handles come in two forms. In a dense-form handle the index is a dense position, which handle_at
// turns into the slot-form handle, whose index is the slot. A slot-form handle's index is already
// the slot.
u32 slot_of(Ref component)
{
  return component.is_dense() ? handle_at(state.storage, component.index()).index() : component.index();
}

// Turns either form into the slot-form handle; build_draws gives this to each draw call as its
// creator.
Ref slot_handle(Ref component)
{
  return handle_at(state.storage, dense_position(state.storage, component));
}
Ref owner_of(Ref component)
{
  return field_at<Ref>(state.storage, owner_field, component);
}

// Only grows, never shrinks. create calls it after create_object, so the new component's slot is
// in range before `slots` is indexed.
void grow_slots()
{
  if (state.slots.size() < state.storage.capacity)
    state.slots.resize(state.storage.capacity);
}

// Writes the same values that init gives add_field as defaults.
void write_defaults(Ref component)
{
  field_at<Name>(state.storage, state.mesh_name_field, component) = Name();
  field_at<glm::vec4>(state.storage, state.color_tint_field, component) = glm::vec4(1.0f);
  field_at<glm::vec4>(state.storage, state.parameter_bias_field, component) = glm::vec4(0.0f);
}

// Clears the list even when the draw calls module is down, so a later build starts from an empty
// list.
void destroy_draws(Slot& slot)
{
  if (DrawCalls::is_initialized())
    for (const DrawEntry& entry : slot.draws)
      DrawCalls::destroy_draw_call(entry.draw);
  slot.draws.clear();
}

// The draw calls module drops its hooks when it shuts down, so the updater is (re)attached
// whenever draws are made rather than once at start-up.
void attach_updater()
{
  if (!DrawCalls::is_initialized())
    return;
  DrawCalls::remove_render_data_updater(&fill_visibility_lists);
  DrawCalls::add_render_data_updater(&fill_visibility_lists);
  state.updater_added = true;
}

// The byte width of one index, which turns the sub-mesh's first index into a byte offset. For
// example, first_index 300 in an Index16 buffer gives offset 600.
u32 index_size(Ref index_buffer)
{
  return Renderer::ResourcesBuffer::get_type(index_buffer) == Renderer::BufferType::Index16 ? 2u : 4u;
}

// Destroys the old draws first, so rebuilding never leaves duplicates. The name is resolved again
// on every call. If the mesh is unknown, its buffers are missing or the draw calls module is down,
// the slot keeps the resolved mesh but has no draws.
void build_draws(Ref component)
{
  Slot& slot = state.slots[slot_of(component)];
  destroy_draws(slot);
  slot.mesh = Meshes::find(field_at<Name>(state.storage, state.mesh_name_field, component));
  if (!slot.mesh.valid() || !DrawCalls::is_initialized())
    return;
  const Ref vertex_buffer = Meshes::get_vertex_buffer(slot.mesh);
  const Ref index_buffer = Meshes::get_index_buffer(slot.mesh);
  if (!vertex_buffer.valid() || !index_buffer.valid())
    return;
  const Ref owner = owner_of(component);
  const Ref creator = slot_handle(component);
  const Renderer::SubMesh* sub_meshes = Meshes::get_sub_meshes(slot.mesh);
  const u32 sub_mesh_count = Meshes::get_sub_mesh_count(slot.mesh);
  for (u32 s = 0; s < sub_mesh_count; ++s)
  {
    const Renderer::SubMesh& sub_mesh = sub_meshes[s];
    // A sub-mesh with no material name, or with a name that Materials cannot find, gets no pass
    // list and is skipped with the warning.
    const Ref material = sub_mesh.material.valid() ? Materials::find(sub_mesh.material) : invalid_ref;
    const Array<Name>* passes = material.valid() ? Materials::get_material_passes(material) : nullptr;
    if (!passes)
    {
      LB_WARNING("Skipping sub mesh #%u due to an invalid material...", s);
      continue;
    }
    for (Name pass : *passes)
    {
      // One draw for each pass of the material, so a sub-mesh whose material has two passes gets
      // two entries that share index `s`. The instance sizes are those of the two structs, so that
      // fill_visibility_lists can copy them whole.
      const Ref draw =
          DrawCalls::create_draw_call(pass, creator, owner, sizeof(FragmentData), sizeof(VertexData));
      // A draw that fails to be created is skipped on its own; the other passes and sub-meshes are
      // still tried.
      if (!draw.valid())
        continue;
      DrawCalls::set_vertex_buffer(draw, vertex_buffer, 0);
      // The cast to u64 comes before the multiplication, so a large first_index cannot overflow 32
      // bits.
      DrawCalls::set_index_buffer(draw, index_buffer, u64(sub_mesh.first_index) * index_size(index_buffer),
                                  sub_mesh.index_count);
      DrawCalls::set_instance_count(draw, 1);
      slot.draws.push_back(DrawEntry{draw, s});
    }
  }
  // The updater is attached only when at least one draw exists.
  if (!slot.draws.empty())
    attach_updater();
}

// True when the box (local bounds under `clip_from_local`) may reach the view: it is culled only
// when all eight corners lie outside the same clip plane. Depth is reversed: z / w runs from 1 at
// the near plane to 0 at the far plane.
bool box_in_view(const glm::mat4& clip_from_local, const Renderer::MeshBounds& bounds)
{
  // Counts how many corners lie outside each plane: left, right, bottom, top, far (z < 0 under
  // reversed depth) and near (z > w). A box that straddles two planes without lying wholly outside
  // either is kept.
  u32 outside[6] = {};
  for (u32 corner = 0; corner < 8; ++corner)
  {
    // Bits 0, 1 and 2 of `corner` choose max or min for x, y and z. For example, corner 5 (binary
    // 101) is (max.x, min.y, max.z).
    const glm::vec3 p((corner & 1) ? bounds.max.x : bounds.min.x, (corner & 2) ? bounds.max.y : bounds.min.y,
                      (corner & 4) ? bounds.max.z : bounds.min.z);
    const glm::vec4 c = clip_from_local * glm::vec4(p, 1.0f);
    outside[0] += c.x < -c.w;
    outside[1] += c.x > c.w;
    outside[2] += c.y < -c.w;
    outside[3] += c.y > c.w;
    outside[4] += c.z < 0.0f;
    outside[5] += c.z > c.w;
  }
  for (u32 count : outside)
    if (count == 8)
      return false;
  return true;
}

// Truncates to an integer, so 12.7 and 12.2 both give key 12 and tie. Negative values clamp to 0.
// NaN, infinity and values of at least 1.8e19 (just under 2^64) get the largest key, which keeps
// the cast within u64 range.
u64 sort_key(float squared_distance)
{
  // Keys are integers; distances beyond what 64 bits hold all sort last.
  if (!std::isfinite(squared_distance) || squared_distance >= 1.8e19f)
    return ~0ull;
  return static_cast<u64>(std::max(squared_distance, 0.0f));
}

// ---- Operations table and serializer ----

u32 num_active_operation()
{
  // Returns 0 before init, where the storage holds nothing.
  return state.initialized ? active_count(state.storage) : 0;
}
u32 capacity_operation()
{
  return state.storage.capacity;
}
u8 type_id_operation()
{
  return TypeIds::mesh;
}
void reset_operation(Ref component)
{
  if (live(component))
    write_defaults(component);
}
// Only components whose resources are loaded rebuild; the others stay without draws until
// load_resources.
void refresh_operation(Ref component)
{
  if (live(component) && state.slots[slot_of(component)].loaded)
    build_draws(component);
}

void write_mesh(Ref component, JsonValue& properties, JsonAllocator& allocator,
                const SerializeOptions& options)
{
  if (live(component))
    write_properties_generic(state.storage, component, properties, allocator, options);
}

// Properties that are not a JSON object are ignored. After the fields are read, only the mesh is
// resolved; draws wait for load_resources, which the world loader calls after all properties are
// set.
void read_mesh(Ref component, const JsonValue& properties, const SerializeOptions& options)
{
  if (!live(component) || !properties.IsObject())
    return;
  read_properties_generic(state.storage, component, properties, options);
  state.slots[slot_of(component)].mesh =
      Meshes::find(field_at<Name>(state.storage, state.mesh_name_field, component));
}

// The node bounds' share of a mesh: the mesh's box in the node's space.
bool mesh_box_of(Ref entity, NodeManager::Bounds& box)
{
  // The bounds provider that NodeManager queries. It reports false when the entity has no mesh
  // component or its mesh is not live.
  const Ref component = state.initialized ? component_of(state.storage, entity) : invalid_ref;
  return get_local_bounds(component, box.min, box.max);
}
} // namespace

// ---- Lifecycle ----

void init()
{
  // A second init leaves the existing components and their registration untouched.
  if (state.initialized)
  {
    LB_WARNING("The Mesh Component Manager is already initialized; keeping its components.");
    return;
  }
  LB_INFO("Initializing Mesh Component Manager...");
  init_storage(state.storage, LB_NAME("Mesh"), TypeIds::mesh, true);
  state.mesh_name_field = add_field(state.storage, "meshName", "name", Name());
  state.color_tint_field = add_field(state.storage, "colorTint", "vec4", glm::vec4(1.0f));
  state.parameter_bias_field = add_field(state.storage, "parameterBias", "vec4", glm::vec4(0.0f));
  state.initialized = true;
  grow_slots();

  // The lambda captures nothing, so it converts to a plain function pointer like the other
  // operations.
  ComponentOperations operations;
  operations.create = &create;
  operations.destroy = &destroy;
  operations.load_resources = &load_resources;
  operations.release_resources = &release_resources;
  operations.get_num_active = &num_active_operation;
  operations.get_capacity = &capacity_operation;
  operations.reset = &reset_operation;
  operations.refresh = &refresh_operation;
  operations.get_type_id = &type_id_operation;
  operations.get_component = &get_component;
  operations.get_property = &get_property;
  operations.set_property = &set_property;
  operations.list_properties = [](Array<PropertyInfo>& out) { Core::list_properties(state.storage, out); };
  register_component_type(LB_NAME("Mesh"), operations, ComponentSerializer{&write_mesh, &read_mesh});
  // Lets NodeManager include mesh boxes in the bounds of nodes.
  NodeManager::add_bounds_provider(&mesh_box_of);
}

// Draws are destroyed while the slots still list them, before the storage block is freed.
// Resetting `state` empties `slots` and clears `initialized`, so init can run again.
void shutdown()
{
  if (!state.initialized)
    return;
  for (Slot& slot : state.slots)
    destroy_draws(slot);
  if (state.updater_added && DrawCalls::is_initialized())
    DrawCalls::remove_render_data_updater(&fill_visibility_lists);
  unregister_component_type(LB_NAME("Mesh"));
  NodeManager::remove_bounds_provider(&mesh_box_of);
  Memory::free(Memory::main_heap(), state.storage.block);
  state = State{};
}

bool is_initialized()
{
  return state.initialized;
}

// Before init this logs a warning and returns the invalid handle. Otherwise the new slot is reset
// to no mesh, not loaded and no draws.
Ref create(Ref owner_entity)
{
  if (!state.initialized)
  {
    LB_WARNING("The Mesh Component Manager is not initialized; no component created.");
    return invalid_ref;
  }
  const Ref component = create_object(state.storage, owner_entity);
  if (!component.valid())
    return invalid_ref;
  grow_slots();
  Slot& slot = state.slots[component.index()];
  slot.mesh = invalid_ref;
  slot.loaded = false;
  slot.draws.clear();
  return component;
}

// The slot's draws are destroyed and the slot is emptied before the storage object is freed.
void destroy(Ref component)
{
  if (!live(component))
    return;
  Slot& slot = state.slots[slot_of(component)];
  destroy_draws(slot);
  slot = Slot{};
  destroy_object(state.storage, component);
}

bool is_live(Ref component)
{
  return live(component);
}
Ref get_component(Ref entity)
{
  return state.initialized ? component_of(state.storage, entity) : invalid_ref;
}
Ref get_entity(Ref component)
{
  return live(component) ? owner_of(component) : invalid_ref;
}
u32 get_num_active()
{
  return num_active_operation();
}
// A position at or beyond the active count returns the invalid handle.
Ref get_component_at(u32 position)
{
  return state.initialized && position < active_count(state.storage) ? handle_at(state.storage, position)
                                                                     : invalid_ref;
}
ComponentStorage& get_storage()
{
  return state.storage;
}

// ---- Properties ----

Name get_mesh_name(Ref component)
{
  return live(component) ? field_at<Name>(state.storage, state.mesh_name_field, component) : Name();
}

// If the resources are loaded, build_draws resolves the name and remakes the draws. Otherwise the
// name is only resolved, so get_mesh reflects it at once. An unknown name leaves the invalid mesh.
void set_mesh_name(Ref component, Name name)
{
  if (!live(component))
    return;
  field_at<Name>(state.storage, state.mesh_name_field, component) = name;
  Slot& slot = state.slots[slot_of(component)];
  if (slot.loaded)
    build_draws(component);
  else
    slot.mesh = Meshes::find(name);
}

glm::vec4 get_color_tint(Ref component)
{
  return live(component) ? field_at<glm::vec4>(state.storage, state.color_tint_field, component)
                         : glm::vec4(1.0f);
}
void set_color_tint(Ref component, const glm::vec4& tint)
{
  if (live(component))
    field_at<glm::vec4>(state.storage, state.color_tint_field, component) = tint;
}
glm::vec4 get_parameter_bias(Ref component)
{
  return live(component) ? field_at<glm::vec4>(state.storage, state.parameter_bias_field, component)
                         : glm::vec4(0.0f);
}
void set_parameter_bias(Ref component, const glm::vec4& bias)
{
  if (live(component))
    field_at<glm::vec4>(state.storage, state.parameter_bias_field, component) = bias;
}

Variant get_property(Ref component, const char* name)
{
  return live(component) ? Core::get_property(state.storage, component, name) : Variant{};
}

// After the generic write, a "meshName" change goes through set_mesh_name with the stored value,
// so the draws follow it. Tint and bias need no follow-up because fill_visibility_lists reads them
// every frame. A null name skips the comparison.
bool set_property(Ref component, const char* name, const Variant& value)
{
  if (!live(component) || !Core::set_property(state.storage, component, name, value))
    return false;
  if (name && std::strcmp(name, "meshName") == 0)
    set_mesh_name(component, get_mesh_name(component));
  return true;
}

// ---- Resources and drawing ----

void load_resources(const Ref* components, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    if (!live(components[i]))
      continue;
    state.slots[slot_of(components[i])].loaded = true;
    build_draws(components[i]);
  }
}

// Clearing `loaded` means later name changes only resolve the mesh and make no draws.
void release_resources(const Ref* components, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    if (!live(components[i]))
      continue;
    Slot& slot = state.slots[slot_of(components[i])];
    destroy_draws(slot);
    slot.mesh = invalid_ref;
    slot.loaded = false;
  }
}

// Walks dense positions. handle_at gives slot-form handles, so their index is the slot.
void rebuild_draw_calls()
{
  if (!state.initialized)
    return;
  for (u32 i = 0; i < active_count(state.storage); ++i)
  {
    const Ref component = handle_at(state.storage, i);
    if (state.slots[component.index()].loaded)
      build_draws(component);
  }
}

Ref get_mesh(Ref component)
{
  return live(component) ? state.slots[slot_of(component)].mesh : invalid_ref;
}
u32 get_draw_call_count(Ref component)
{
  return live(component) ? u32(state.slots[slot_of(component)].draws.size()) : 0;
}
Ref get_draw_call(Ref component, u32 index)
{
  if (!live(component))
    return invalid_ref;
  const Array<DrawEntry>& draws = state.slots[slot_of(component)].draws;
  return index < draws.size() ? draws[index].draw : invalid_ref;
}

// get_mesh returns the invalid handle for a dead component, so a dead component also gives the
// zero box and false.
bool get_local_bounds(Ref component, glm::vec3& min, glm::vec3& max)
{
  const Ref mesh = get_mesh(component);
  if (!Meshes::is_live(mesh))
  {
    min = max = glm::vec3(0.0f);
    return false;
  }
  const Renderer::MeshBounds bounds = Meshes::get_bounds(mesh);
  min = bounds.min;
  max = bounds.max;
  return true;
}

// Runs for each camera. For each component with draws and an enabled node whose world box passes
// the frustum test, it writes the instance data into every draw and adds the draw to that camera's
// list.
void fill_visibility_lists(const Renderer::CameraView& view, u32 camera_slot)
{
  if (!state.initialized || !DrawCalls::is_initialized())
    return;
  for (u32 i = 0; i < active_count(state.storage); ++i)
  {
    const Ref component = handle_at(state.storage, i);
    Slot& slot = state.slots[component.index()];
    if (slot.draws.empty())
      continue;
    // Meshes reloaded or dropped since the draws were made: their buffers are gone.
    if (!Meshes::is_live(slot.mesh))
    {
      destroy_draws(slot);
      continue;
    }
    const Ref owner = owner_of(component);
    const Ref node = EntityManager::get_node(owner);
    if (!NodeManager::is_live(node) || NodeManager::is_disabled(node))
      continue;
    const glm::mat4& world = NodeManager::get_world_matrix(node);
    const Renderer::MeshBounds bounds = Meshes::get_bounds(slot.mesh);
    VertexData vertex_data;
    vertex_data.world = world;
    // The same matrix goes to the shader and to the culling test of the local box.
    vertex_data.world_view_projection = view.view_projection * world;
    if (!box_in_view(vertex_data.world_view_projection, bounds))
      continue;

    // The centre of the local box is moved into world space; the squared distance is enough for
    // sorting and needs no square root.
    const glm::vec3 center = glm::vec3(world * glm::vec4(0.5f * (bounds.min + bounds.max), 1.0f));
    const glm::vec3 offset = center - view.position;
    const u64 key = sort_key(glm::dot(offset, offset));
    // The tint and bias arrays are indexed by dense position `i`, while `slots` is indexed by
    // slot.
    const glm::vec4 tint = field_array<glm::vec4>(state.storage, state.color_tint_field)[i];
    FragmentData fragment_data{};
    fragment_data.parameter_bias = field_array<glm::vec4>(state.storage, state.parameter_bias_field)[i];
    fragment_data.owner_id = Renderer::Picking::owner_id(owner);
    const Renderer::SubMesh* sub_meshes = Meshes::get_sub_meshes(slot.mesh);
    for (const DrawEntry& entry : slot.draws)
    {
      void* vertex_target = DrawCalls::get_vertex_data(entry.draw);
      void* fragment_target = DrawCalls::get_fragment_data(entry.draw);
      // A draw without instance memory is skipped and not listed for this camera.
      if (!vertex_target || !fragment_target)
        continue;
      // For example, Kd (0.5, 0.5, 0.5) with tint (1, 0, 0, 0.5) gives (0.5, 0, 0, 0.5); the alpha
      // comes from the tint alone.
      fragment_data.color = glm::vec4(sub_meshes[entry.sub_mesh].color, 1.0f) * tint;
      std::memcpy(vertex_target, &vertex_data, sizeof(vertex_data));
      std::memcpy(fragment_target, &fragment_data, sizeof(fragment_data));
      DrawCalls::add_visible(camera_slot, entry.draw, key);
    }
  }
}
} // namespace Lumbra::Core::Components::MeshManager
