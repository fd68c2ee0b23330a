// The clustered assignment of the frame's lights: boxes, slice and cluster culling, records and
// the per-frame regions of "LightIndexBuffer".
#include "renderer/src/light_clusters.h"

#include "core/jobs.h"
#include "core/log.h"
#include "core/memory.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace Lumbra::Renderer::LightClusters
{
namespace
{
// The records are copied out as the host stores them.
static_assert(std::endian::native == std::endian::little);

constexpr u32 frames = RenderSystem::frames_in_flight;

// What the boxes depend on, compared bit for bit so no two lenses share boxes.
struct LensKey
{
  float near_plane = 0.0f;
  float far_plane = 0.0f;
  float fov = 0.0f;
  float aspect_ratio = 0.0f;
  float orthographic_size = 0.0f;
  u32 orthographic = 0;
};

// A tile rectangle per slice light: the tiles its sphere may reach, one tile of margin each side
// so rounding never excludes one; the exact box test decides within it.
struct TileRect
{
  u8 x0, x1, y0, y1;
};

struct State
{
  bool boxes_built = false;
  LensKey key;
  u32 build_count = 0;
  ClusterBox clusters[cluster_count];
  ClusterBox slices[slice_count];
  // The tile size of each slice's cross-section, and its left and top edges.
  glm::vec2 tile_size[slice_count];
  glm::vec2 slice_corner[slice_count]; // (left x, top y)

  // The frame's light spheres (structure of arrays), after the cap.
  Core::Array<glm::vec4> spheres; // view-space centre, radius; radius 0 touches nothing
  // Per slice: the lights touching its box, ascending, with their tile rectangles.
  Core::Array<u16> slice_lights[slice_count];
  Core::Array<TileRect> slice_rects[slice_count];
  u32 slice_light_count[slice_count] = {};
  Core::Jobs::JobGroup groups[slice_count]; // one per slice over its 128 clusters
  u8* output = nullptr;                     // where the groups write, for the current call

  // One warning per run of calls that drop lights.
  bool overflow_reported = false;

  bool buffer_running = false;
  Core::Ref buffer;
  u8* mapped = nullptr;
} state;

LensKey key_of(const CameraView& view)
{
  LensKey key;
  key.near_plane = view.near_plane;
  key.far_plane = view.far_plane;
  key.fov = view.fov;
  key.aspect_ratio = view.aspect_ratio;
  key.orthographic = view.orthographic ? 1u : 0u;
  key.orthographic_size = view.orthographic ? view.orthographic_size : 0.0f;
  return key;
}

bool same_key(const LensKey& a, const LensKey& b)
{
  return std::memcmp(&a, &b, sizeof(LensKey)) == 0;
}

// Half the width and height of the view's cross-section at a view depth. The near-plane and
// far-plane cross-sections of a perspective view grow linearly with depth from the eye, so the
// linear interpolation between them is depth x tan(fov / 2); an orthographic one is constant.
glm::vec2 cross_section(const LensKey& key, float depth)
{
  const float half_height = key.orthographic ? key.orthographic_size : depth * std::tan(0.5f * key.fov);
  return glm::vec2(half_height * key.aspect_ratio, half_height);
}

void build_boxes(const LensKey& key)
{
  for (u32 slice = 0; slice < slice_count; ++slice)
  {
    const float near_depth = slice_depth(slice);
    const float far_depth = slice_depth(slice + 1);
    // The cross-section only grows with depth, so the far one holds the whole slice of the view.
    const glm::vec2 half = cross_section(key, far_depth);
    const float z_center = -0.5f * (near_depth + far_depth);
    const float z_half = 0.5f * (far_depth - near_depth);
    const glm::vec2 tile = glm::vec2(2.0f * half.x / tiles_x, 2.0f * half.y / tiles_y);
    state.tile_size[slice] = tile;
    state.slice_corner[slice] = glm::vec2(-half.x, half.y);
    // A hair larger than the union of its clusters, so the slice test never loses a light a
    // cluster box would keep to rounding.
    state.slices[slice].center = glm::vec3(0.0f, 0.0f, z_center);
    state.slices[slice].half_extent = glm::vec3(half, z_half) * 1.0001f;
    for (u32 y = 0; y < tiles_y; ++y)
      for (u32 x = 0; x < tiles_x; ++x)
      {
        ClusterBox& box = state.clusters[cluster_index(x, y, slice)];
        box.center =
            glm::vec3(-half.x + (float(x) + 0.5f) * tile.x, half.y - (float(y) + 0.5f) * tile.y, z_center);
        box.half_extent = glm::vec3(0.5f * tile.x, 0.5f * tile.y, z_half);
      }
  }
  state.key = key;
  state.boxes_built = true;
  ++state.build_count;
}

// The tile range [first, last] an interval [low, high] may overlap, with one tile of margin.
// Compared as floats before the conversion, so a far-away light, a degenerate lens (a tile of
// size 0) or a NaN gives a clamped range, never an overflowing conversion.
void tile_range(float low, float high, float origin, float size, u32 tiles, u8& first, u8& last)
{
  const float limit = float(tiles - 1);
  const float a = std::floor((low - origin) / size) - 1.0f;
  const float b = std::floor((high - origin) / size) + 1.0f;
  first = a > 0.0f ? u8(std::min(a, limit)) : u8(0);
  last = b < limit ? (b > 0.0f ? u8(b) : u8(0)) : u8(limit);
}

void cull_slice(u32 slice)
{
  const ClusterBox& box = state.slices[slice];
  const glm::vec2 tile = state.tile_size[slice];
  const glm::vec2 corner = state.slice_corner[slice];
  u16* lights = state.slice_lights[slice].data();
  TileRect* rects = state.slice_rects[slice].data();
  const u32 count = u32(state.spheres.size());
  u32 kept = 0;
  for (u32 i = 0; i < count; ++i)
  {
    const glm::vec4 sphere = state.spheres[i];
    if (!sphere_touches_box(glm::vec3(sphere), sphere.w, box))
      continue;
    TileRect rect;
    tile_range(sphere.x - sphere.w, sphere.x + sphere.w, corner.x, tile.x, tiles_x, rect.x0, rect.x1);
    // Tile rows count downwards from the top edge.
    tile_range(corner.y - (sphere.y + sphere.w), corner.y - (sphere.y - sphere.w), 0.0f, tile.y, tiles_y,
               rect.y0, rect.y1);
    lights[kept] = u16(i);
    rects[kept] = rect;
    ++kept;
  }
  state.slice_light_count[slice] = kept;
}

void write_clusters(u32 slice, u32 first, u32 end, u8* output)
{
  const u16* lights = state.slice_lights[slice].data();
  const TileRect* rects = state.slice_rects[slice].data();
  const u32 count = state.slice_light_count[slice];
  for (u32 local = first; local < end; ++local)
  {
    const u32 x = local % tiles_x;
    const u32 y = local / tiles_x;
    const u32 index = cluster_index(x, y, slice);
    const ClusterBox& box = state.clusters[index];
    struct
    {
      u32 count;
      u16 lights[max_lights_per_cluster];
    } record{};
    static_assert(sizeof(record) == record_size);
    for (u32 i = 0; i < count && record.count < max_lights_per_cluster; ++i)
    {
      const TileRect rect = rects[i];
      if (x < rect.x0 || x > rect.x1 || y < rect.y0 || y > rect.y1)
        continue;
      const glm::vec4 sphere = state.spheres[lights[i]];
      if (sphere_touches_box(glm::vec3(sphere), sphere.w, box))
        record.lights[record.count++] = lights[i];
    }
    std::memcpy(output + size_t(index) * record_size, &record, record_size);
  }
}

void run_cluster_batch(u64 range, u32, u32, Core::Jobs::JobGroup* group)
{
  const u32 slice = u32(group - state.groups);
  write_clusters(slice, u32(range), u32(range >> 32), state.output);
}
} // namespace

float slice_depth(u32 i)
{
  const float f = float(i);
  return slice_scale * f * f * f;
}

u32 slice_of_depth(float depth)
{
  if (!(depth > 0.0f))
    return 0;
  const float slice = std::floor(std::cbrt(depth / slice_scale));
  return u32(std::min(slice, float(slice_count - 1)));
}

bool sphere_touches_box(const glm::vec3& center, float radius, const ClusterBox& box)
{
  const glm::vec3 outside = glm::max(glm::abs(center - box.center) - box.half_extent, glm::vec3(0.0f));
  return glm::dot(outside, outside) <= radius * radius;
}

u32 assign_lights(const CameraView& view, const LightRecord* records, u32 count, u8* output)
{
  update_boxes(view);
  if (count > max_lights)
  {
    if (!state.overflow_reported)
      LB_WARNING("More than %u lights to assign to clusters; the others are not drawn.", max_lights);
    state.overflow_reported = true;
    count = max_lights;
  }
  else
  {
    state.overflow_reported = false;
  }
  if (!records)
    count = 0;

  state.spheres.resize(count);
  for (u32 i = 0; i < count; ++i)
  {
    const glm::vec3 center = records[i].view_position;
    const float radius = records[i].radius;
    // Negated comparison: NaN fails it too. Such a light keeps its index and touches nothing.
    const bool usable = radius > 0.0f && std::isfinite(radius) && std::isfinite(center.x) &&
                        std::isfinite(center.y) && std::isfinite(center.z);
    state.spheres[i] = usable ? glm::vec4(center, radius) : glm::vec4(0.0f, 0.0f, 1e30f, 0.0f);
  }
  for (u32 slice = 0; slice < slice_count; ++slice)
  {
    // Grown on the main thread to the largest count seen, so the jobs never allocate.
    if (state.slice_lights[slice].size() < count)
    {
      state.slice_lights[slice].resize(count);
      state.slice_rects[slice].resize(count);
    }
  }

  Core::Jobs::JobPool& pool = Core::Jobs::main_pool();
  Core::Jobs::run_parallel(pool, slice_count,
                           [](glm::uvec2 range, u32, u32)
                           {
                             for (u32 slice = range.x; slice < range.y; ++slice)
                               cull_slice(slice);
                           });

  state.output = output;
  for (u32 slice = 0; slice < slice_count; ++slice)
  {
    Core::Jobs::JobGroup& group = state.groups[slice];
    group.item_count = clusters_per_slice;
    group.minimum_items_per_batch = 16;
    group.batches_per_thread = 2;
    group.entry = &run_cluster_batch;
    // Refused (called from inside a job): the slice runs here instead.
    if (!Core::Jobs::dispatch(pool, group))
      write_clusters(slice, 0, clusters_per_slice, output);
  }
  for (u32 slice = 0; slice < slice_count; ++slice)
    Core::Jobs::wait(pool, state.groups[slice]);
  state.output = nullptr;
  return count;
}

void init()
{
  if (state.buffer_running || !RenderSystem::is_initialized())
    return;
  state.mapped = ResourcesBuffer::create_mapped_buffer(Core::Name("LightIndexBuffer"), BufferType::Storage,
                                                       frames * region_size, state.buffer);
  if (!state.mapped)
  {
    LB_WARNING("The light index buffer could not be created; clustered lights are not drawn.");
    return;
  }
  state.buffer_running = true;
}

void shutdown()
{
  if (!state.buffer_running)
    return;
  ResourcesBuffer::destroy_buffer(state.buffer);
  state.buffer = Core::invalid_ref;
  state.mapped = nullptr;
  state.buffer_running = false;
}

bool is_initialized()
{
  return state.buffer_running;
}

Core::Ref get_buffer()
{
  return state.buffer;
}

// A frame's region was last read by the frame in flight before it, which has finished by the
// time that frame starts again.
u32 write_frame_records(const CameraView& view, const LightRecord* records, u32 count)
{
  if (!state.buffer_running)
    return 0;
  const u32 frame = RenderSystem::get_frame_index() % frames;
  const u32 assigned = assign_lights(view, records, count, state.mapped + size_t(frame) * region_size);
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.buffer), u64(frame) * region_size,
                          region_size);
  return assigned;
}

u32 get_first_record()
{
  return state.buffer_running ? (RenderSystem::get_frame_index() % frames) * cluster_count : 0;
}

bool update_boxes(const CameraView& view)
{
  const LensKey key = key_of(view);
  if (state.boxes_built && same_key(key, state.key))
    return false;
  build_boxes(key);
  return true;
}

const ClusterBox* get_cluster_boxes()
{
  return state.clusters;
}

const ClusterBox* get_slice_boxes()
{
  return state.slices;
}

u32 get_box_build_count()
{
  return state.build_count;
}
} // namespace Lumbra::Renderer::LightClusters
