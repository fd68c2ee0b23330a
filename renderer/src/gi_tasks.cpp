// The GI buffers, the kick and sync steps of the hierarchy build and the writes of its results.
#include "renderer/src/gi_tasks.h"

#include "core/jobs.h"
#include "core/log.h"
#include "core/name.h"
#include "core/settings.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace Lumbra::Renderer::GiTasks
{
namespace
{
using Core::Name;
using Core::Ref;
// Owns the GI buffers and the one build in flight. kick_build takes the camera and settings into
// `state.view` and dispatches a job group whose batches all run run_build_batch: batch 0 gathers,
// caps and queues the root, while the others wait on `started` and then help split subtrees.
// wait_for_build joins the group, and sync_build then copies the arrays and the frame's lights
// into the current frame's regions and flushes them, once per build. All module state lives in
// `state`, which jobs touch only between a kick and the following wait.
constexpr u32 frames = RenderSystem::frames_in_flight;
// The light region is sized for exactly max_gi_lights records, so write_results can copy that many
// without checking the byte size.
static_assert(sizeof(LightRecord) * max_gi_lights == light_buffer_size);

// One row per GiBuffer value, in enum order, because buffer_rows is indexed by u32(buffer).
struct BufferRow
{
  const char* name;
  // Host-visible buffers are created `frames` times this size, device copies once.
  u32 size; // one region
  bool host_visible;
};
constexpr BufferRow buffer_rows[buffer_count] = {
    {"BVHBuffer", GiBvh::node_buffer_size, true},
    {"BVHPayloadBuffer", GiBvh::payload_buffer_size, true},
    {"GILightBuffer", light_buffer_size, true},
    {"GILightIndexBuffer", light_index_buffer_size, true},
    {"BVHBufferGpu", GiBvh::node_buffer_size, false},
    {"BVHPayloadBufferGpu", GiBvh::payload_buffer_size, false},
    {"GILightBufferGpu", light_buffer_size, false},
    {"GILightIndexBufferGpu", light_index_buffer_size, false},
};

struct State
{
  bool initialized = false;
  GiGatherSource source;
  Ref buffers[buffer_count];
  // Null for device buffers and after a failed creation; region() then returns null and that write
  // is skipped.
  u8* mapped[buffer_count] = {};

  // The build. Between kick and wait only the build's jobs touch these.
  GiGatherView view;
  Core::Array<ChunkRecord> candidates;
  Core::Array<BvhNode> nodes;
  Core::Array<ChunkRecord> payloads;
  GiBvh::SharedBuild build;
  std::atomic<bool> started{false}; // the gather is done and the root queued
  // Set by batch 0 inside the job, so it is read only after wait_for_build.
  u32 dropped = 0;
  // Reset to false by any build that drops nothing, so a later overflow warns again.
  bool overflow_reported = false;        // one warning per run of builds that drop records
  bool lights_overflow_reported = false; // the same for lights beyond the GI light buffer
  Core::Jobs::JobGroup group;
  bool running = false; // dispatched and not yet waited for
  // Paired with `running`: a finished build stays unwritten until the next sync_build, which
  // writes it exactly once.
  bool written = true;  // the last build's results went to the buffers (or there was none)
  WrittenCounts counts;
} state;

// The first batch gathers and queues the root; the others wait for that, then every batch helps
// with the subtrees. Batch 0 is taken before any other (slots are taken in order), so the wait
// always ends.
void run_build_batch(glm::uvec2 range, u32, u32)
{
  // Only the batch starting at item 0 does the serial part: gathering, capping and queuing the
  // root.
  if (range.x == 0)
  {
    state.candidates.clear();
    if (state.source.gather)
    {
      // Static shapes first, then dynamic ones; both append to the same candidate array.
      state.source.gather(state.view, false, state.candidates);
      state.source.gather(state.view, true, state.candidates);
    }
    // Keeps the max_records records nearest the camera. For example, 30,000 gathered records leave
    // 29,127 kept and 873 dropped.
    state.dropped = GiBvh::cap_records(state.candidates, state.view.camera_position);
    if (state.dropped > 0 && !state.overflow_reported)
      LB_WARNING("%u GI chunk records are more than the %u a hierarchy holds; the %u farthest are left out.",
                 u32(state.candidates.size()) + state.dropped, GiBvh::max_records, state.dropped);
    state.overflow_reported = state.dropped > 0;
    GiBvh::start_build(state.build, state.candidates.data(), u32(state.candidates.size()), state.nodes,
                       state.payloads);
    // Release pairs with the acquire below, so waiting batches see the sized arrays and the queued
    // root before helping.
    state.started.store(true, std::memory_order_release);
  }
  else
  {
    while (!state.started.load(std::memory_order_acquire))
      std::this_thread::yield();
  }
  // Batch 0 helps too, so a single batch still completes the whole build.
  GiBvh::help_build(state.build);
}

void wait_for_build()
{
  // Also covers the inline fallback of kick_build, where no group was dispatched.
  if (!state.running)
    return;
  Core::Jobs::wait(Core::Jobs::main_pool(), state.group);
  state.running = false;
}

u8* region(GiBuffer buffer)
{
  u8* base = state.mapped[u32(buffer)];
  return base ? base + get_region_offset(buffer) : nullptr;
}

void flush(GiBuffer buffer, u64 size)
{
  // Flushes only the bytes just written, starting at this frame's region; nothing is flushed when
  // the size is zero.
  if (size > 0)
    GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.buffers[u32(buffer)]),
                            get_region_offset(buffer), size);
}

// The build's arrays, bounded by the regions, and the frame's lights with the listed ones.
void write_results()
{
  WrittenCounts counts;
  if (u8* nodes = region(GiBuffer::Nodes))
  {
    // A full build of max_records records makes 58,253 nodes, within max_nodes; the clamp bounds
    // the copy to the region either way.
    counts.nodes = std::min<u32>(u32(state.nodes.size()), GiBvh::max_nodes);
    std::memcpy(nodes, state.nodes.data(), size_t(counts.nodes) * sizeof(BvhNode));
    flush(GiBuffer::Nodes, u64(counts.nodes) * sizeof(BvhNode));
  }
  if (u8* payloads = region(GiBuffer::Payloads))
  {
    counts.payloads = std::min<u32>(u32(state.payloads.size()), GiBvh::max_payloads);
    std::memcpy(payloads, state.payloads.data(), size_t(counts.payloads) * sizeof(ChunkRecord));
    flush(GiBuffer::Payloads, u64(counts.payloads) * sizeof(ChunkRecord));
  }
  u8* lights = region(GiBuffer::Lights);
  u8* indices = region(GiBuffer::LightIndices);
  const LightRecord* records = LightBuffer::get_records();
  // Lights need both regions; without them the light counts stay zero.
  if (lights && indices)
  {
    // No record array counts as zero lights, so the copy and the list are skipped.
    const u32 available = records ? LightBuffer::get_record_count() : 0;
    counts.lights = std::min(available, max_gi_lights);
    if (available > max_gi_lights && !state.lights_overflow_reported)
      LB_WARNING("%u lights are more than the %u the GI light buffer holds; the rest are left out.",
                 available, max_gi_lights);
    state.lights_overflow_reported = available > max_gi_lights;
    if (counts.lights > 0)
      std::memcpy(lights, records, size_t(counts.lights) * sizeof(LightRecord));
    // Built in place: the memory is write-combined, so every byte is written once, in order.
    u16* listed = reinterpret_cast<u16*>(indices + 4);
    // Lights use the dynamic rendering distance. For example, with the default 50, a light whose
    // sphere's nearest point is 60 units away is not listed.
    for (u32 i = 0; i < counts.lights; ++i)
      if (!GiBvh::is_culled(state.view.camera_position, state.view.camera_direction,
                            glm::vec3(records[i].world_position), records[i].radius,
                            state.view.dynamic_rendering_distance, state.view.culling_distance))
        listed[counts.listed_lights++] = u16(i);
    // The count is known only after the loop, so it is written last.
    std::memcpy(indices, &counts.listed_lights, 4);
    flush(GiBuffer::Lights, u64(counts.lights) * sizeof(LightRecord));
    // Four count bytes plus two per listed light; for example, 10 listed lights flush 24 bytes.
    flush(GiBuffer::LightIndices, 4 + u64(counts.listed_lights) * 2);
  }
  // Replaced as a whole, so missing regions show as zero counts.
  state.counts = counts;
}

void execute_kick(float, Ref)
{
  kick_build(get_current_camera_view());
}

void execute_sync(float, Ref)
{
  sync_build();
}

// No build crosses the end of its frame: the world it read changes in the next update.
void on_after_steps(VkCommandBuffer)
{
  sync_build();
}

void create_buffers()
{
  BufferDescription descriptions[buffer_count];
  for (u32 i = 0; i < buffer_count; ++i)
  {
    descriptions[i].name = Name(buffer_rows[i].name);
    descriptions[i].type = BufferType::Storage;
    descriptions[i].memory_kind = buffer_rows[i].host_visible ? MemoryKind::upload : MemoryKind::device;
    descriptions[i].size = buffer_rows[i].size * (buffer_rows[i].host_visible ? frames : 1);
    state.buffers[i] = ResourcesBuffer::create_buffer(descriptions[i]);
  }
  ResourcesBuffer::create_resources(state.buffers, buffer_count);
  // Complete only if every buffer exists and every host-visible one is mapped.
  bool complete = true;
  for (u32 i = 0; i < buffer_count; ++i)
  {
    state.mapped[i] = static_cast<u8*>(ResourcesBuffer::get_mapped(state.buffers[i]));
    complete = complete && ResourcesBuffer::get_buffer(state.buffers[i]) &&
               (!buffer_rows[i].host_visible || state.mapped[i]);
  }
  if (complete)
    return;
  LB_WARNING("The GI buffers could not be created; the hierarchy is built but not written.");
  // On any failure every buffer is released, so all writes are skipped, while builds still run.
  for (u32 i = 0; i < buffer_count; ++i)
  {
    ResourcesBuffer::destroy_buffer(state.buffers[i]);
    state.buffers[i] = Core::invalid_ref;
    state.mapped[i] = nullptr;
  }
}
} // namespace

void init()
{
  if (!state.initialized)
  {
    // Reserved once, so builds never allocate: 65,536 entries exceed max_nodes and max_payloads.
    state.candidates.reserve(GiBvh::reserved_entries);
    state.nodes.reserve(GiBvh::reserved_entries);
    state.payloads.reserve(GiBvh::reserved_entries);
    if (RenderSystem::is_initialized() && ResourcesBuffer::is_initialized())
      create_buffers();
    state.initialized = true;
  }
  // Also after a cleared built-in table (tools, tests).
  register_builtin_pass(LB_NAME("KickBVHTask"), &execute_kick, nullptr);
  register_builtin_pass(LB_NAME("SyncBVHTask"), &execute_sync, nullptr);
  add_after_steps_callback(&on_after_steps);
}

void shutdown()
{
  if (!state.initialized)
    return;
  // Waits first, so no job still uses the arrays cleared below.
  wait_for_build();
  for (u32 i = 0; i < buffer_count; ++i)
  {
    if (state.buffers[i].valid())
      ResourcesBuffer::destroy_buffer(state.buffers[i]);
    state.buffers[i] = Core::invalid_ref;
    state.mapped[i] = nullptr;
  }
  register_builtin_pass(LB_NAME("KickBVHTask"), nullptr, nullptr);
  register_builtin_pass(LB_NAME("SyncBVHTask"), nullptr, nullptr);
  remove_after_steps_callback(&on_after_steps);
  state.nodes.clear();
  state.payloads.clear();
  state.candidates.clear();
  // Marked written so a sync after shutdown writes nothing.
  state.written = true;
  state.counts = {};
  state.initialized = false;
}

bool is_initialized()
{
  return state.initialized;
}

void set_gather_source(const GiGatherSource& source)
{
  // The gather callback is read by batch 0, so it is swapped only while no build runs.
  wait_for_build();
  state.source = source;
}

void kick_build(const CameraView& view)
{
  wait_for_build();
  state.nodes.clear();
  state.payloads.clear();
  state.view.camera_position = view.position;
  state.view.camera_direction = view.forward;
  // Defaults are 0, 50 and 20. A static distance of 0 is at or below distance_epsilon, which
  // disables that distance test.
  state.view.static_rendering_distance = Core::get_setting_or(LB_NAME("gi_static_rendering_distance"), 0.0f);
  state.view.dynamic_rendering_distance =
      Core::get_setting_or(LB_NAME("gi_dynamic_rendering_distance"), 50.0f);
  state.view.culling_distance = Core::get_setting_or(LB_NAME("gi_culling_distance"), 20.0f);
  if (state.source.prepare)
    state.source.prepare();
  // Reset before dispatch, so helper batches wait for this build's gather, not the last one's.
  state.started.store(false, std::memory_order_relaxed);
  state.written = false;
  // One batch per helping slot: batch 0 gathers, the others wait for the subtrees it queues.
  if (!state.group.function)
    state.group.function = &run_build_batch;
  Core::Jobs::JobPool& pool = Core::Jobs::main_pool();
  // One item per helping slot, with one item allowed per batch; for example, 7 workers and 2
  // batches per thread give 16 items.
  state.group.item_count = (Core::Jobs::worker_count(pool) + 1) * state.group.batches_per_thread;
  state.group.minimum_items_per_batch = 1;
  state.running = Core::Jobs::dispatch(pool, state.group);
  // If dispatch fails, batch 0 runs inline and builds everything; `running` stays false, so later
  // waits return at once.
  if (!state.running)
    run_build_batch(glm::uvec2(0, 1), 0, 0);
}

void sync_build()
{
  wait_for_build();
  // Makes repeated syncs within a frame write at most once.
  if (state.written)
    return;
  write_results();
  state.written = true;
}

bool is_build_running()
{
  // False once the group is done, even before it has been waited for.
  return state.running && !Core::Jobs::is_done(state.group);
}

const Core::Array<BvhNode>& get_nodes()
{
  wait_for_build();
  return state.nodes;
}

const Core::Array<ChunkRecord>& get_payloads()
{
  wait_for_build();
  return state.payloads;
}

u32 get_dropped_record_count()
{
  wait_for_build();
  return state.dropped;
}

WrittenCounts get_written_counts()
{
  return state.counts;
}

Ref get_buffer(GiBuffer buffer)
{
  return u32(buffer) < buffer_count ? state.buffers[u32(buffer)] : Core::invalid_ref;
}

u32 get_region_size(GiBuffer buffer)
{
  return u32(buffer) < buffer_count ? buffer_rows[u32(buffer)].size : 0;
}

u32 get_region_offset(GiBuffer buffer)
{
  if (u32(buffer) >= buffer_count || !buffer_rows[u32(buffer)].host_visible)
    return 0;
  // Region index is the frame index modulo frames; for example, with 3 frames, frame 7 writes
  // region 1, at one region size.
  return (RenderSystem::get_frame_index() % frames) * buffer_rows[u32(buffer)].size;
}
} // namespace Lumbra::Renderer::GiTasks
