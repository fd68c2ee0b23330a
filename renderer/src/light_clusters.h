// The clustered assignment of the frame's lights: a view-space grid of 16 x 8 tiles across the
// view and 24 depth slices, its cluster boxes (rebuilt when the camera's lens changes), the
// culling of light spheres to slices and then to clusters on the "Main" pool, the 132-byte cluster
// records the lighting programs will read, and the host-visible storage buffer
// "LightIndexBuffer" holding one region of 3072 records per frame in flight.
//
// A cluster record: u32 light count (at most 64), then 64 u16 slots of which the first `count`
// hold indices into the frame's light records (light_buffer.h), ascending; the other slots are 0.
// Little-endian. Cluster index = 16 x (8 x slice + y) + x, with tile x = 0 at the left edge of
// the image and tile y = 0 at its top edge (view-space +Y), so a fragment at viewport point
// (u, v) in [0, 1) and view depth d reads cluster (floor(16u), floor(8v), slice_of_depth(d)).
// Main thread only.
#pragma once
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/light_buffer.h"

#include <glm/glm.hpp>

namespace Lumbra::Renderer::LightClusters
{
constexpr u32 tiles_x = 16;
constexpr u32 tiles_y = 8;
constexpr u32 slice_count = 24;
constexpr u32 clusters_per_slice = tiles_x * tiles_y;           // 128
constexpr u32 cluster_count = clusters_per_slice * slice_count; // 3072
constexpr u32 max_lights_per_cluster = 64;                      // further lights are dropped
constexpr u32 record_size = 4 + 2 * max_lights_per_cluster;     // 132 bytes
constexpr u32 region_size = cluster_count * record_size;        // 405,504 bytes per frame
constexpr u32 max_lights = 65536;                               // what a u16 index can name
constexpr float slice_scale = 0.041094765f;                     // slice i starts at scale x i^3
static_assert(record_size == 132 && region_size == 405504 && max_lights == LightBuffer::max_records);

// An axis-aligned box in view space (the camera looks along -Z).
struct ClusterBox
{
  glm::vec3 center{0.0f};
  glm::vec3 half_extent{0.0f};
};

constexpr u32 cluster_index(u32 x, u32 y, u32 slice)
{
  return tiles_x * (tiles_y * slice + y) + x;
}
// The view depth where slice i starts (slice_scale x i^3); slice_depth(24) = 568.09 ends the grid.
float slice_depth(u32 i);
// The slice a view depth (distance in front of the camera) falls in, clamped to the grid.
u32 slice_of_depth(float depth);
// True when the sphere touches the box: sum over the axes of max(|c - b| - h, 0)^2 <= radius^2.
bool sphere_touches_box(const glm::vec3& center, float radius, const ClusterBox& box);

// Rebuilds the 3072 cluster boxes and the 24 slice boxes when the view's lens key (near and far
// plane, field of view, aspect ratio, projection kind and orthographic size) differs from the one
// they were built for; true when it rebuilt. The camera's position and orientation do not matter:
// the boxes are in view space.
bool update_boxes(const CameraView& view);
// The boxes of the last update (by cluster index, and by slice).
const ClusterBox* get_cluster_boxes();
const ClusterBox* get_slice_boxes();
// How often the boxes were built since start-up.
u32 get_box_build_count();

// Assigns `count` light records (their view-space position and radius) to the clusters of the
// view and writes the 3072 cluster records into `output` (region_size bytes, written whole and in
// order, so it may be write-combined memory). Records past max_lights are dropped: the first call
// that drops warns once, and the warning comes back only after a call that dropped none. Lights
// without a positive, finite radius or with a non-finite position touch no cluster. Returns the
// number of records considered (count, at most max_lights).
u32 assign_lights(const CameraView& view, const LightRecord* records, u32 count, u8* output);

// Creates "LightIndexBuffer" (frames in flight x region_size, host-visible, storage). Needs the
// render system; a second call keeps the buffer it has.
void init();
// Hands the buffer back (deferred).
void shutdown();
bool is_initialized();
Core::Ref get_buffer();
// Assigns the lights into the current frame's region of "LightIndexBuffer" and flushes it.
// Returns what assign_lights returns; 0 when the buffer does not run.
u32 write_frame_records(const CameraView& view, const LightRecord* records, u32 count);
// The index of the current frame's first cluster record in the buffer.
u32 get_first_record();
} // namespace Lumbra::Renderer::LightClusters
