// Mesh components ("Mesh"): each shows one mesh resource (`meshName`) at its entity's node,
// tinted by `colorTint`, with `parameterBias` handed to the material's programs. The manager
// owns the components' draw calls (one per sub-mesh and material pass of the sub-mesh's
// material) and fills the cameras' visibility lists with them. Main thread only.
#pragma once
#include "core/component_storage.h"
#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"
#include "renderer/src/camera_view.h"

#include <glm/glm.hpp>

namespace Lumbra::Core::Components::MeshManager
{
// The per-instance data of a mesh draw, in the std140 layouts of the G-buffer programs'
// "PerInstanceVertex" and "PerInstanceFragment" blocks (shaders/gbuffer_mesh.vert and .frag).
struct VertexData
{
  glm::mat4 world_view_projection;
  glm::mat4 world;
};
struct FragmentData
{
  glm::vec4 color;          // the sub-mesh's "Kd" times `colorTint` (linear)
  glm::vec4 parameter_bias; // `parameterBias`
  u32 owner_id;             // the frame's picking id of the owner entity
  u32 padding[3];
};
static_assert(sizeof(VertexData) == 128 && sizeof(FragmentData) == 48);

// Logs "Initializing Mesh Component Manager..." and registers "Mesh" (TypeIds::mesh) with its
// operations and serializer.
void init();
// Destroys every component's draw calls and drops the components.
void shutdown();
bool is_initialized();

Ref create(Ref owner_entity);
void destroy(Ref component);
bool is_live(Ref component);
Ref get_component(Ref entity); // the entity's mesh component, or the invalid handle
Ref get_entity(Ref component);
u32 get_num_active();
Ref get_component_at(u32 dense_position); // slot-form handle
ComponentStorage& get_storage();

// ---- Properties ----

Name get_mesh_name(Ref component);
// Resolves the name at once; a component whose resources are loaded rebuilds its draws.
void set_mesh_name(Ref component, Name name);
glm::vec4 get_color_tint(Ref component);
void set_color_tint(Ref component, const glm::vec4& tint);
glm::vec4 get_parameter_bias(Ref component);
void set_parameter_bias(Ref component, const glm::vec4& bias);
// By property name ("meshName", "colorTint", "parameterBias"); a changed `meshName` is resolved
// as with set_mesh_name.
Variant get_property(Ref component, const char* name);
bool set_property(Ref component, const char* name, const Variant& value);

// ---- Resources and drawing ----

// Resolves `meshName` and creates the draw calls (operation `load_resources`). A sub-mesh whose
// material is unknown is skipped with "Skipping sub mesh #%u due to an invalid material...".
void load_resources(const Ref* components, u32 count);
// Destroys the draw calls and forgets the mesh (operation `release_resources`).
void release_resources(const Ref* components, u32 count);
// Builds the draws of every component with loaded resources again (after meshes or materials
// were reloaded).
void rebuild_draw_calls();

Ref get_mesh(Ref component); // the resolved mesh resource, or the invalid handle
u32 get_draw_call_count(Ref component);
Ref get_draw_call(Ref component, u32 index);
// The mesh's local bounds of the component (zero box without a mesh); false without a mesh.
bool get_local_bounds(Ref component, glm::vec3& min, glm::vec3& max);

// The render data updater: writes the instance data of every enabled component whose world
// box touches the camera's view and adds its draws to the camera's visibility lists, keyed by
// the squared distance of the box centre to the camera. Registered with the draw calls.
void fill_visibility_lists(const Renderer::CameraView& view, u32 camera_slot);
} // namespace Lumbra::Core::Components::MeshManager
