// Mesh resources (resource type "Mesh"): the triangle meshes read from ".obj" files (with their
// ".mtl" materials) below "media/meshes/" of the data sources. Each mesh keeps one vertex buffer
// in the "Mesh" vertex layout, one index buffer (16-bit indices when they fit), its local bounds
// and one sub-mesh per material it uses. Mesh components name them by file stem. Main thread only.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <glm/glm.hpp>

namespace Lumbra::Renderer
{
// One vertex of the "Mesh" layout: binding 0, stride 32.
struct MeshVertex
{
  glm::vec3 position; // location 0
  glm::vec3 normal;   // location 1, unit length
  glm::vec2 uv;       // location 2, v pointing down the image (Vulkan's convention)
};
static_assert(sizeof(MeshVertex) == 32, "the \"Mesh\" vertex layout has a stride of 32 bytes");

struct MeshBounds
{
  glm::vec3 min{0.0f};
  glm::vec3 max{0.0f};
};

// The triangles of one material: a range of the mesh's index buffer.
struct SubMesh
{
  u32 first_index = 0;
  u32 index_count = 0;
  Core::Name material; // the `usemtl` name; none for faces without a known material
  // The material's "Kd", taken as linear as exporters write it; white without a material.
  glm::vec3 color{1.0f};
  MeshBounds bounds; // of the sub-mesh's vertices, local space
};
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::ResourcesMesh
{
// A mesh larger than this many vertices or indices is refused: far above what the engine's
// meshes need, and low enough that the buffers' 32-bit byte sizes never overflow.
constexpr u32 max_vertices = 1u << 24;
constexpr u32 max_indices = 1u << 26;

// Logs "Initializing Mesh Manager..." and registers the resource type "Mesh". Uses the buffer
// manager when it runs; without it meshes keep their CPU data only (tools, tests without a device).
void init();
// Destroys every mesh and its buffers (deferred) and unregisters the type.
void shutdown();
bool is_initialized();

// Loads every ".obj" below `folder` (subfolders included) of the data sources; a mesh whose
// name is already loaded is kept. Returns the number of meshes created.
u32 load_all(const char* folder = "media/meshes/");
// Loads one ".obj" through the data sources; its ".mtl" files are read from the same folder.
// The invalid handle (logged) when the file cannot be read or is malformed.
Core::Ref load(const char* path, Core::Name data_source = Core::Name());
// Drops one mesh (its buffers deferred) or every mesh.
void destroy(Core::Ref mesh);
void clear();

Core::Ref find(Core::Name name); // invalid when no mesh has that name
bool is_live(Core::Ref mesh);
u32 get_num_active();
u32 get_capacity();
u8 get_type_id();
Core::Ref get_at(u32 position); // slot-form handle of a dense position, in load order

// Accessors (none, 0, empty or null for stale handles).
Core::Name get_name(Core::Ref mesh);
Core::Name get_data_source(Core::Ref mesh);
Core::Ref get_vertex_buffer(Core::Ref mesh); // BufferType::Vertex
Core::Ref get_index_buffer(Core::Ref mesh);  // BufferType::Index16 or Index32
u32 get_vertex_count(Core::Ref mesh);
u32 get_index_count(Core::Ref mesh);
MeshBounds get_bounds(Core::Ref mesh);
u32 get_sub_mesh_count(Core::Ref mesh);
const SubMesh* get_sub_meshes(Core::Ref mesh);
// The vertices and indices as uploaded (indices widened to 32 bits), kept for tools and tests.
const Core::Array<MeshVertex>* get_vertices(Core::Ref mesh);
const Core::Array<u32>* get_indices(Core::Ref mesh);
} // namespace Lumbra::Renderer::ResourcesMesh
