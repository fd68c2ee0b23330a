// Chunk records of voxel shapes: placement, packing, the snapshot taken at the kick and the gather.
#include "core/voxels/voxel_shape_gi.h"

#include "core/components/node_manager.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_render.h"
#include "renderer/src/bindless.h"
#include "renderer/src/gi_bvh.h"
#include "renderer/src/resources_buffer.h"

#include <algorithm>
#include <limits>

namespace Lumbra::Core::Voxels::VoxelShapeGi
{
namespace
{
namespace Nodes = Components::NodeManager;
namespace Shapes = VoxelShapeManager;
using Renderer::ChunkRecord;

// What the gather knows of one shape, taken on the main thread at the kick.
struct Snapshot
{
  // World pivot, position, orientation, size and matrix of the owning node, read once in prepare
  // so that make_chunk_record never asks the node manager during the gather.
  Placement placement;
  // Bindless index of the palette's colour buffer, or -1 when get_palette_buffer_index found none.
  i32 palette_buffer = -1;
  i32 grid_image = -1;
  i32 brick_image = -1;
  // Start of this shape's run of chunk boxes in the shared box array. Together with box_count it
  // covers boxes[first_box, first_box + box_count).
  u32 first_box = 0; // into State::boxes
  u32 box_count = 0;
  // Taken from the dynamic_body flag. gather keeps only the shapes whose value matches the kind it
  // was asked for.
  bool dynamic = false;
};

// Per-kick copies that prepare fills and gather reads. Every shape's boxes live in one flat array,
// so a kick makes a single growing allocation rather than one per shape.
struct State
{
  Array<Snapshot> shapes;
  Array<VoxelBox> boxes;
} state;

// Packs the low byte of each axis into bits 0-7, 8-15 and 16-23. For example, (3, 1, 2) packs to
// 0x020103. Any higher bits of an axis are dropped by the masks.
u32 pack_bytes(u32 x, u32 y, u32 z)
{
  return (x & 0xFFu) | ((y & 0xFFu) << 8) | ((z & 0xFFu) << 16);
}
} // namespace

// Builds the record in two frames. The oriented box (center, half extents, rotation) comes from
// position, orientation and size. The world bounds come from pushing all eight local corners
// through the world matrix. For example, box min (0,0,0) and max (3,1,1) with a zero pivot gives a
// local span of -0.5..3.5 by -0.5..1.5 by -0.5..1.5, so the local centre is (1.5,0.5,0.5) and the
// half extents are (2,1,1) times size.
ChunkRecord make_chunk_record(const VoxelBox& box, const Placement& placement, i32 palette_buffer,
                              i32 grid_image, i32 brick_image)
{
  // Voxel c is the unit cube centred on c (as drawn and simulated), so the box of voxels min..max
  // spans [min - 0.5, max + 0.5] before the pivot.
  const glm::vec3 low = glm::vec3(box.min[0], box.min[1], box.min[2]) - 0.5f - placement.pivot;
  const glm::vec3 high = glm::vec3(box.max[0], box.max[1], box.max[2]) + 0.5f - placement.pivot;
  ChunkRecord record;
  // The local centre is scaled by the node size, rotated, then moved by the world position,
  // matching the translation x rotation x scale order of the world matrix.
  record.center = placement.position + placement.orientation * ((low + high) * 0.5f * placement.size);
  // abs keeps the half extents positive when a size axis is negative.
  record.half_extents = glm::abs((high - low) * 0.5f * placement.size);
  record.rotation = glm::vec4(placement.orientation.x, placement.orientation.y, placement.orientation.z,
                              placement.orientation.w);
  // Starts the bounds inverted, so the first corner sets both min and max.
  record.aabb_min = glm::vec3(std::numeric_limits<float>::max());
  record.aabb_max = glm::vec3(-std::numeric_limits<float>::max());
  for (u32 corner = 0; corner < 8; ++corner)
  {
    // Bits 0, 1 and 2 of the corner index choose high or low on x, y and z. This walks all 8
    // combinations exactly once.
    const glm::vec3 local((corner & 1) ? high.x : low.x, (corner & 2) ? high.y : low.y,
                          (corner & 4) ? high.z : low.z);
    const glm::vec3 world = glm::vec3(placement.world * glm::vec4(local, 1.0f));
    record.aabb_min = glm::min(record.aabb_min, world);
    record.aabb_max = glm::max(record.aabb_max, world);
  }
  record.aabb_center = (record.aabb_min + record.aabb_max) * 0.5f;
  // Half the diagonal of the world bounds, so the sphere around aabb_center holds the whole box.
  record.radius = glm::length(record.aabb_max - record.aabb_min) * 0.5f;
  record.radius_squared = record.radius * record.radius;
  record.brick_image = brick_image;
  record.grid_image = grid_image;
  record.palette_buffer = palette_buffer;
  // Sizes are inclusive counts. For example, min 2 and max 5 give 4 voxels on that axis.
  record.box_size = pack_bytes(u32(box.max[0]) - box.min[0] + 1, u32(box.max[1]) - box.min[1] + 1,
                               u32(box.max[2]) - box.min[2] + 1);
  record.box_min = pack_bytes(box.min[0], box.min[1], box.min[2]);
  return record;
}

i32 get_grid_image_index(Ref component)
{
  return VoxelShapeRender::get_image_indices(component).grid;
}

i32 get_brick_image_index(Ref component)
{
  return VoxelShapeRender::get_image_indices(component).brick;
}

i32 get_palette_buffer_index(Ref component)
{
  // Looks up the palette's buffer and maps the renderer's no_index to the -1 used throughout the
  // records.
  const u32 index = Renderer::ResourcesBuffer::get_bindless_index(
      PaletteManager::get_buffer(Shapes::get_palette(component)));
  return index == Renderer::Bindless::no_index ? -1 : i32(index);
}

void prepare()
{
  // Clears the previous kick's copies first, so shapes destroyed since then leave no stale records
  // behind.
  state.shapes.clear();
  state.boxes.clear();
  const u32 count = Shapes::get_num_active();
  for (u32 i = 0; i < count; ++i)
  {
    const Ref component = Shapes::get_component_at(i);
    const Ref node = Shapes::get_node(component);
    const Array<VoxelBox>* chunks = Shapes::get_render_data(component).chunk_boxes;
    // Shapes outside the view still light and shadow what is in it, so only disabled nodes (and
    // shapes without boxes) stay out; the distances of the build do the rest.
    if (!chunks || chunks->empty() || !Nodes::is_live(node) || Nodes::is_disabled(node))
      continue;
    // The placement is read here on the main thread. The gather job then only reads the snapshot.
    Snapshot shape;
    shape.placement = {Shapes::get_pivot(component), Nodes::get_world_position(node),
                       Nodes::get_world_orientation(node), Nodes::get_world_size(node),
                       Nodes::get_world_matrix(node)};
    shape.palette_buffer = get_palette_buffer_index(component);
    shape.grid_image = get_grid_image_index(component);
    shape.brick_image = get_brick_image_index(component);
    // The offset is taken before this shape's boxes are appended, so it points at the shape's
    // first box.
    shape.first_box = u32(state.boxes.size());
    shape.box_count = u32(chunks->size());
    shape.dynamic = (Shapes::get_flags(component) & Shapes::ShapeFlags::dynamic_body) != 0;
    // Copies the boxes rather than keeping the pointer. The manager's chunk arrays are replaced
    // whenever a rebuild finalises, and that may happen while the gather runs.
    state.boxes.insert(state.boxes.end(), chunks->begin(), chunks->end());
    state.shapes.push_back(shape);
  }
}

void gather(const Renderer::GiGatherView& view, bool dynamic_shapes, Array<ChunkRecord>& out)
{
  // Static and dynamic shapes are gathered in separate calls, each with its own distance limit
  // passed to the culling test.
  const float rendering_distance =
      dynamic_shapes ? view.dynamic_rendering_distance : view.static_rendering_distance;
  for (const Snapshot& shape : state.shapes)
  {
    // Skips shapes of the other kind, so every shape lands in exactly one of the two runs.
    if (shape.dynamic != dynamic_shapes)
      continue;
    for (u32 b = 0; b < shape.box_count; ++b)
    {
      // Records are built here rather than in prepare, which keeps the matrix work off the main
      // thread.
      const ChunkRecord record = make_chunk_record(state.boxes[shape.first_box + b], shape.placement,
                                                   shape.palette_buffer, shape.grid_image, shape.brick_image);
      // Only records that pass the hierarchy's culling test against the camera are appended. The
      // rest are dropped for this gather.
      if (!Renderer::GiBvh::is_culled(view.camera_position, view.camera_direction, record, rendering_distance,
                                      view.culling_distance))
        out.push_back(record);
    }
  }
}

void attach_to_renderer()
{
  // Registers the two functions as the renderer's gather source. From then on the renderer decides
  // when prepare and gather run.
  Renderer::GiTasks::set_gather_source({&prepare, &gather});
}

void detach_from_renderer()
{
  // Unregisters before clearing, so no gather started through the source still finds snapshots
  // being emptied under it.
  Renderer::GiTasks::set_gather_source({});
  state.shapes.clear();
  state.boxes.clear();
}
} // namespace Lumbra::Core::Voxels::VoxelShapeGi
