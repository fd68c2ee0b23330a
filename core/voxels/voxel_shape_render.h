// The GPU side of voxel shape components: the grid and brick-mask buffers the rebuild jobs fill,
// the pair of 3D voxel images the lighting passes trace through, the surface and compound index
// buffers, the "GBufferVoxel" draw calls that pull their vertices from those indices, and the
// per-camera choice and instance data of those draws.
//
// Voxel images: per component with a sized grid, two 3D R8UInt images "_VoxelDataImageGpu" with
// sampled and storage usage: the grid image of X x Y x Z texels (one byte per voxel, texel (x, y, z)
// = grid byte x + X * (y + Y * z)) and the brick image of ceil(X/2) x ceil(Y/2) x ceil(Z/2) texels
// (one brick mask per texel, same order). Each rebuild's grid and brick buffers are copied into
// them at the next frame start. Between copies they rest in the shader-read-only layout: compute
// passes read them with texelFetch through "Global Images" at their bindless index. Their slots in
// "Global Images (Storage)" (the same index, published for the general layout) may only be used by
// a pass that moves the image to the general layout first and back afterwards.
//
// Index encoding (the vertex program decodes it): index = v * 24 + face * 4 + corner, where v is
// the linear grid index x + X * (y + Y * z) of the voxel the corner belongs to, face the face
// number (0 -Z, 1 -X, 2 +X, 3 +Y, 4 -Y, 5 +Z) and corner 0 to 3 (see voxel_mesher.h).
//
// Without a running buffer and draw call manager (headless processes) every function here does
// nothing and hands back empty records. Main thread only, except that rebuild jobs write into the
// mapped memory of a PendingData they were given.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/camera_view.h"

#include <glm/ext/vector_uint3_sized.hpp>
#include <glm/glm.hpp>

namespace Lumbra::Core::Voxels::VoxelShapeRender
{
// Material pass of the draws.
constexpr u32 gbuffer_pass_hash = hash_name("GBufferVoxel");
constexpr u32 occlusion_pass_hash = hash_name("OcclusionVoxel");

// Per-instance data of a draw, as the programs declare it (std140).
struct VertexData // "PerInstanceVertex"
{
  glm::mat4 world_view_projection; // grid space (voxel units) to clip space
  glm::mat4 world;                 // grid space to world space: pivot and node scale folded in
  glm::mat4 normal_matrix;         // inverse transpose of the world matrix's 3 x 3 part
  glm::uvec4 dimensions;           // X, Y, Z, 0
};
struct FragmentData // "PerInstanceFragment"
{
  u32 grid_buffer = 0;    // bindless storage buffer index of the grid bytes
  u32 palette_buffer = 0; // bindless index of the palette's "_VoxelShapeColorPaletteBuffer"
  u32 owner_id = 0;       // pickable owner id written into "GBufferId"
  u32 reserved = 0;
  glm::uvec4 dimensions{0u}; // X, Y, Z, 0
};
static_assert(sizeof(VertexData) == 208 && sizeof(FragmentData) == 32);

// A grid and brick-mask buffer pair created for a rebuild. The job writes the bytes into the
// mapped memory; the pair becomes the component's when the rebuild is finalised, so frames drawn
// meanwhile keep reading the previous pair.
struct PendingData
{
  Ref grid_buffer;
  Ref brick_buffer;
  u8* grid = nullptr;   // mapped, grid_size bytes; null without a renderer
  u8* bricks = nullptr; // mapped, brick_size bytes
  u32 grid_size = 0;
  u32 brick_size = 0;
};

// Hooks the collector into the draw call manager when it runs. Called by the voxel shape
// manager's init; safe to call again.
void init();
// Releases every buffer and draw (the voxel shape manager's shutdown, after its last rebuild).
void shutdown();
// Whether GPU objects are made (the buffer manager runs).
bool is_active();

// Preparing a rebuild (main thread): storage buffers "_VoxelDataBuffer" for the grid
// (X * Y * Z bytes) and its brick masks (ceil(X/2) * ceil(Y/2) * ceil(Z/2) bytes), host-visible
// and mapped. Empty without a renderer.
PendingData create_data_buffers(glm::u16vec3 dimensions);
// In the rebuild job: copies the grid and brick bytes into the pending pair.
void fill_data_buffers(PendingData& pending, const u8* grid, u32 grid_bytes, const u8* bricks,
                       u32 brick_bytes);
// A rebuild whose component vanished: its pending pair is released.
void discard_data_buffers(PendingData& pending);

// Finalising a rebuild (main thread): the pending pair replaces the component's pair; the index
// buffers "_VoxelShapeIndexBuffer" are replaced by new ones made from the lists (no compound
// buffer when `compound_indices` is empty); the draws are created, updated or, without a surface,
// destroyed. Old objects go through deferred destruction.
void finalize(Ref component, Ref owner_entity, glm::u16vec3 dimensions, PendingData& pending,
              const Array<u32>& surface_indices, const Array<u32>& compound_indices);
// A destroyed component: its buffers, images and draws are released.
void release(Ref component);

// Sizing a grid (main thread): makes the component's voxel image pair for `dimensions`, cleared
// to empty voxels until the next rebuild fills it. A pair of another size is replaced (the old one
// goes through deferred destruction), a pair of the same size is kept; zero dimensions leave the
// component without images.
void size_images(Ref component, glm::u16vec3 dimensions);

// The bindless image indices of a component's voxel images, -1 when it has none. A new pair shows
// from the next frame start on, once its descriptors are in the frame's sets. Jobs may call this
// while nothing creates, sizes or destroys components.
struct ImageIndices
{
  i32 brick = -1;
  i32 grid = -1;
};
ImageIndices get_image_indices(Ref component);

// Appends the draw of every voxel shape with a surface for the view: the full surface, or the
// compound when the shape looks small (projected size at most "vs_area_threshold") and a compound
// buffer exists. Fills the draws' instance data and sort keys (squared camera distance). The
// occlusion variant uses "OcclusionVoxel" draws when that material pass exists, else the
// "GBufferVoxel" ones (a G-buffer step that also writes occlusion queries).
void collect_and_update_draw_calls(Array<Ref>& draws, const Renderer::CameraView& view,
                                   bool occlusion_variant);

// The projected size of a bounding sphere for a view, in [0, 1] (1 also when the camera is
// inside the sphere); negative for a sphere behind a perspective camera.
float projected_size(const Renderer::CameraView& view, const glm::vec3& center, float radius);

// What a component holds now (tests and tools); invalid handles when it holds nothing.
struct Objects
{
  Ref grid_buffer;
  Ref brick_buffer;
  Ref surface_index_buffer;
  Ref compound_index_buffer;
  Ref surface_draw;
  Ref compound_draw;
  Ref grid_image; // "_VoxelDataImageGpu"
  Ref brick_image;
};
Objects get_objects(Ref component);
} // namespace Lumbra::Core::Voxels::VoxelShapeRender
