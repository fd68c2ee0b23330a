// The CPU half of the voxel lighting: the eight GI buffers, the gather source through which the
// world layer hands in its chunk records, and the built-in steps "KickBVHTask" (starts gathering
// and building the frame's hierarchy as a job group on the "Main" pool) and "SyncBVHTask" (waits
// for it, helping with its jobs, and writes the nodes, the records and the frame's lights into
// the frame's host-visible buffers). Main thread only, except the gather callback.
//
// Host-visible buffers ("BVHBuffer", "BVHPayloadBuffer", "GILightBuffer", "GILightIndexBuffer")
// are one buffer each holding one region per frame in flight: the frame with index f writes the
// region at f x the region size (get_region_offset), so a frame never touches the region the
// previous frame's commands may still read. The device copies ("...Gpu") are one region each.
//
// "GILightBuffer" holds the frame's 96-byte light records (light_buffer.h) in their order, at
// most max_gi_lights of them. "GILightIndexBuffer" lists the lights the tracing looks at:
//   offset 0: u32 count
//   offset 4: count x u16, indices into the region's light records, ascending
// A light is listed when its sphere (world position, radius) passes the same culling as chunk
// records with the dynamic rendering distance.
//
// A build never outlives its frame and never races the next one: the next kick, every reader of
// the arrays and the end of every frame wait for an unfinished build first.
#pragma once
#include "core/memory.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/gi_bvh.h"

#include <glm/glm.hpp>

namespace Lumbra::Renderer
{
// What the gather of one build culls against, taken at the kick.
struct GiGatherView
{
  glm::vec3 camera_position{0.0f};
  glm::vec3 camera_direction{0.0f, 0.0f, -1.0f};
  float static_rendering_distance = 0.0f;   // "gi_static_rendering_distance"
  float dynamic_rendering_distance = 50.0f; // "gi_dynamic_rendering_distance"
  float culling_distance = 20.0f;           // "gi_culling_distance"
};

// Set by the layer that owns the voxel shapes. `prepare` runs on the main thread at the kick and
// takes what the gather will read; `gather` runs in a build job, twice per build (static shapes,
// then dynamic ones), and appends the records that pass GiBvh::is_culled with that run's
// rendering distance.
struct GiGatherSource
{
  void (*prepare)() = nullptr;
  void (*gather)(const GiGatherView& view, bool dynamic_shapes, Core::Array<ChunkRecord>& out) = nullptr;
};
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::GiTasks
{
enum class GiBuffer : u8
{
  Nodes = 0,       // "BVHBuffer"
  Payloads,        // "BVHPayloadBuffer"
  Lights,          // "GILightBuffer"
  LightIndices,    // "GILightIndexBuffer"
  NodesGpu,        // "BVHBufferGpu"
  PayloadsGpu,     // "BVHPayloadBufferGpu"
  LightsGpu,       // "GILightBufferGpu"
  LightIndicesGpu, // "GILightIndexBufferGpu"
};
constexpr u32 buffer_count = 8;
constexpr u32 light_buffer_size = 0x180000;
constexpr u32 light_index_buffer_size = 0x8800;
constexpr u32 max_gi_lights = light_buffer_size / 96; // 16,384 light records
static_assert(4 + 2 * max_gi_lights <= light_index_buffer_size);

// Registers "KickBVHTask" and "SyncBVHTask" and the end-of-frame wait; with the render system
// running also creates the eight buffers. Builds work without buffers (tools and tests): they
// then write nothing.
void init();
// Waits for a running build, hands the buffers back (deferred) and unregisters the steps.
void shutdown();
bool is_initialized();

void set_gather_source(const GiGatherSource& source);

// "KickBVHTask": waits for an unfinished build, clears the arrays, reads the distances from the
// settings and starts the gather and the build for this view on the "Main" pool.
void kick_build(const CameraView& view);
// "SyncBVHTask" and whatever reads the build: waits for it (running queued jobs meanwhile) and,
// once per build, writes the results and the frame's lights into the frame's buffers.
void sync_build();
bool is_build_running();

// The last build's arrays (waits for a running build first).
const Core::Array<BvhNode>& get_nodes();
const Core::Array<ChunkRecord>& get_payloads();
// Records the last build dropped to stay within GiBvh::max_records.
u32 get_dropped_record_count();
// What the last sync wrote: nodes, records and listed lights.
struct WrittenCounts
{
  u32 nodes = 0;
  u32 payloads = 0;
  u32 lights = 0;
  u32 listed_lights = 0;
};
WrittenCounts get_written_counts();

Core::Ref get_buffer(GiBuffer buffer);
// Bytes of one frame's region of a buffer (the buffer's size for device copies).
u32 get_region_size(GiBuffer buffer);
// Where the current frame's region starts (0 for device copies).
u32 get_region_offset(GiBuffer buffer);
} // namespace Lumbra::Renderer::GiTasks
