// Voxel shapes as the voxel lighting sees them: one chunk record per box of each shape's chunk box
// list, placed by the owning node's world transform and the pivot, and the gather source through
// which the renderer's hierarchy build collects them. Every enabled shape takes part; static and
// dynamic shapes are gathered in separate runs with their own rendering distance.
#pragma once
#include "core/memory.h"
#include "core/ref.h"
#include "core/types.h"
#include "core/voxels/voxel_mesher.h"
#include "renderer/src/gi_tasks.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Core::Voxels::VoxelShapeGi
{
// Where a shape sits: the owning node's world values and the component's pivot (voxel units).
struct Placement
{
  glm::vec3 pivot{0.0f};
  glm::vec3 position{0.0f};
  glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 size{1.0f};
  glm::mat4 world{1.0f}; // the node's world matrix: translation x rotation x scale
};

// The record of one chunk box: the local box [min - 0.5 - pivot, max + 0.5 - pivot] (voxel c is
// the unit cube centred on c, as drawn and simulated) placed in the world, its world bounds from
// the eight corners, the sphere around those bounds, the box packed in bits and the bindless
// indices given.
Renderer::ChunkRecord make_chunk_record(const VoxelBox& box, const Placement& placement, i32 palette_buffer,
                                        i32 grid_image, i32 brick_image);

// Bindless indices of a shape's GPU data for its records: its grid and brick images (3D images of
// one byte per voxel and per 2x2x2 brick), -1 while they do not exist.
i32 get_grid_image_index(Ref component);
i32 get_brick_image_index(Ref component);
// The palette's colour buffer, -1 without one (no renderer, or a palette not uploaded).
i32 get_palette_buffer_index(Ref component);

// The gather source. prepare (main thread) copies what the gather reads: the placement, indices
// and chunk boxes of every enabled shape with boxes, so the gather's job never reads the managers
// while the main thread goes on. gather appends the retained records of one kind of shape.
void prepare();
void gather(const Renderer::GiGatherView& view, bool dynamic_shapes, Array<Renderer::ChunkRecord>& out);

// Hands prepare and gather to the renderer's hierarchy build / takes them back.
void attach_to_renderer();
void detach_from_renderer();
} // namespace Lumbra::Core::Voxels::VoxelShapeGi
