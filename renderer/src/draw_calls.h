// The draw call manager (resource type "DrawCall") and the compute call manager (resource type
// "ComputeCall"): one record per draw a component wants on screen, with its material pass, set-0
// descriptor set, per-instance data, buffers and counts; the per-camera visibility lists the
// component managers fill each frame; and the recording of a list of draws into a secondary
// command buffer. Main thread unless said.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/camera_view.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer::DrawCalls
{
// Cameras one frame can switch between (visibility lists are kept per camera slot).
constexpr u32 max_camera_slots = 8;

// Logs "Initializing Draw Call Manager..." and registers the type "DrawCall".
void init();
bool is_initialized();
// Destroys every draw (their sets through deferred destruction) and clears lists and hooks.
void shutdown();

// Creates a draw for a material pass (by name); invalid Ref (logged) when the pass does not exist.
Core::Ref create_draw_call(Core::Name material_pass, Core::Ref creator, Core::Ref owner,
                           u32 fragment_data_size, u32 vertex_data_size);
void destroy_draw_call(Core::Ref draw); // safe with frames in flight
bool is_live(Core::Ref draw);
void set_index_buffer(Core::Ref draw, Core::Ref buffer, u64 byte_offset, u32 index_count);
void set_vertex_buffer(Core::Ref draw, Core::Ref buffer, u64 byte_offset); // binding 0
void set_vertex_count(Core::Ref draw, u32 vertex_count);
void set_instance_count(Core::Ref draw, u32 instance_count);
// The draw's instance data (sizes given at creation), copied into the per-instance uniform
// memory when the draw is recorded. Write it when filling a visibility list.
void* get_vertex_data(Core::Ref draw);
void* get_fragment_data(Core::Ref draw);
// Appends the draw to the visibility list of (camera slot, its material pass) with this sort key.
void add_visible(u32 camera_slot, Core::Ref draw, u64 sort_key);
// Called by the renderer each time a camera becomes current, before its steps run: every
// registered updater fills the visibility lists (and instance data) of that camera.
using RenderDataUpdater = void (*)(const CameraView& view, u32 camera_slot);
void add_render_data_updater(RenderDataUpdater updater);
// The mesh step calls this for steps whose material passes include "GBufferVoxel" or
// "OcclusionVoxel": it appends the voxel shapes' draws for the current camera.
using VoxelDrawCollector = void (*)(Core::Array<Core::Ref>& draws, const CameraView& view,
                                    bool occlusion_variant);
void set_voxel_draw_collector(VoxelDrawCollector collector);

// --- Used by the renderer and the mesh step ---

void remove_render_data_updater(RenderDataUpdater updater);
// The material whose per-material slots the draw's "PerMaterial" blocks read; without one the
// "default" material's are used.
void set_material(Core::Ref draw, Core::Ref material);
VoxelDrawCollector get_voxel_draw_collector();
// Empties every camera's visibility lists (start of a frame) and runs the updaters for a camera.
void clear_visibility_lists();
void run_render_data_updaters(const CameraView& view, u32 camera_slot);
// Appends the visibility list of (camera slot, material pass) to `draws` with their sort keys.
void append_visible(u32 camera_slot, Core::Name material_pass, Core::Array<Core::Ref>& draws,
                    Core::Array<u64>& sort_keys);
u64 get_sort_key(Core::Ref draw);
void set_sort_key(Core::Ref draw, u64 sort_key);
Core::Ref get_owner(Core::Ref draw);
Core::Name get_material_pass(Core::Ref draw);
Core::Ref get_pipeline(Core::Ref draw);
u32 get_index_count(Core::Ref draw);
u32 get_vertex_count(Core::Ref draw);
u32 get_instance_count(Core::Ref draw);
u32 active_count();

// Stable merge sort of `draws` by their sort keys (parallel arrays): ascending when
// `back_to_front` is false, descending otherwise; equal keys keep their order in both.
void sort_draws(Core::Array<Core::Ref>& draws, Core::Array<u64>& sort_keys, bool back_to_front);
// The draws per recording chunk: max(1, draw_count / thread_count).
u32 chunk_size(u32 draw_count, u32 thread_count);

// How many threads record a step's draws: the uniform manager's threads, at most `limit` when
// one is set (0: no limit). Tools and tests compare thread counts with it.
void set_recording_thread_limit(u32 limit);
u32 recording_thread_count();

// Takes this frame's per-instance blocks for the draw from `thread`'s chunk, copies its instance
// data and fixes its dynamic offsets. False (logged) when the chunk is full: the draw is skipped.
// Safe from worker threads for distinct draws and threads.
bool prepare_instance_uniforms(Core::Ref draw, u32 thread);
// The per-frame flag set by prepare_instance_uniforms (false for draws never prepared this frame).
bool is_prepared(Core::Ref draw);
// prepare_instance_uniforms for every draw of the list, spread over `threads` threads of the main
// job pool (one item per draw, at least one per batch, four batches per thread).
void prepare_draws(const Core::Array<Core::Ref>& draws, u32 threads);
// Frame start: a new frame stamp for the prepared flags, the statistics back to zero.
void begin_frame_draw_calls();

// What recording one chunk counts.
struct RecordStats
{
  u32 draws = 0;
  u64 triangles = 0;
};
// Records `draws` into `command_buffer` (already begun): pipelines bound when they change, sets
// 0 to 4 with the dynamic offsets, vertex and index buffers, draws. With `query_pool` each draw is
// wrapped in occlusion query `first_query + i`. Draws that were not prepared are skipped. Safe
// from worker threads (reads the shared records only).
RecordStats record_draws(VkCommandBuffer command_buffer, const Core::Ref* draws, u32 count,
                         VkQueryPool query_pool, u32 first_query);
// The frame's draw and triangle counts (what the mesh steps recorded so far).
void add_frame_statistics(const RecordStats& stats);
RecordStats get_frame_statistics();

// The occluded flag of an owner, set from occlusion query results (false when never queried).
bool is_occluded(Core::Ref owner);
void set_occluded(Core::Ref owner, bool occluded);

// Rebuilds every draw's pipeline and set 0 after the material passes were reloaded (pipelines
// and layouts are new objects then). Draws whose material pass disappeared keep no pipeline and
// are skipped until it comes back.
void rebuild_after_material_reload();
} // namespace Lumbra::Renderer::DrawCalls

namespace Lumbra::Renderer::ComputeCalls
{
// Logs "Initializing Compute Call Manager..." and registers the type "ComputeCall".
void init();
bool is_initialized();
void shutdown();

// A dispatch of `pipeline` (a compute pipeline record) with set 0 and the group counts.
Core::Ref create_compute_call(Core::Ref pipeline, VkDescriptorSet set0, const glm::uvec3& group_counts);
void destroy_compute_call(Core::Ref call);
bool is_live(Core::Ref call);
void set_group_counts(Core::Ref call, const glm::uvec3& group_counts);
void set_descriptor_set(Core::Ref call, VkDescriptorSet set0);
// Binds the pipeline, set 0 and the bindless sets 1 to 4 of the current frame, and dispatches.
void record(VkCommandBuffer command_buffer, Core::Ref call);
u32 active_count();
} // namespace Lumbra::Renderer::ComputeCalls
