// The uniform manager: the buffers behind the three uniform blocks every program may declare
// ("PerFrame", "PerInstance", "PerMaterial"), the per-thread chunks of per-instance memory each
// frame allocates from, the stack of per-material slots, the per-camera value block with the
// uniform buffer definitions of the renderer configuration packed from it, and the fragment-stage
// "PerFrame" block (layout shared with shaders/include/per_frame.glsl). Main thread unless said.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/renderer_config.h"

#include <glm/glm.hpp>

#include <cstddef>

namespace Lumbra::Renderer::Uniforms
{
constexpr u32 chunk_size = 0x400000; // per thread and frame in flight
constexpr u32 per_instance_bytes_per_thread = 2 * chunk_size;
constexpr u32 block_alignment = 256; // every per-instance block starts on it
constexpr u32 material_slot_count = 64;
constexpr u32 material_slot_size = 256;
constexpr u32 material_block_size = 16;         // what a slot's block holds
constexpr u32 per_frame_region_size = 2048;     // per frame in flight
constexpr u32 per_frame_fragment_offset = 1024; // inside a frame's region
constexpr u32 per_frame_fragment_size = 720;
constexpr u32 per_frame_vertex_size = 16;
constexpr u32 scratch_size = 2 * 1024 * 1024; // packed uniform buffer definitions
constexpr u32 max_definition_entries = 32;
constexpr u32 value_block_size = 864;
constexpr u32 halton_point_count = 1024;
constexpr u32 no_offset = 0xFFFFFFFFu;

// The post-effect part of the "PerFrame" block, from the blend target of the post effects.
struct PostEffectBlock
{
  glm::vec4 fog;        // globalDensityFactor, heightFogDensity, heightFogYOffset, heightFogNoiseFactor
  glm::vec4 fog_albedo; // heightFogAlbedo
  glm::vec4 sky;        // heightFogNoiseScale, skyExposure, cloudDensity, cloudCoverage
  glm::vec4 background_color;
  glm::vec4 sun; // xyz towards the sun from sunAzimuthElevation, w sunIntensity
  glm::vec4 sun_color;
  glm::vec4 lens; // chromaShiftFactor, chromaShiftFalloff, vignetteFalloff, scanlinesFalloff
  glm::vec4 scanlines_color;
  glm::vec4 exposure; // preExposure, exposureCompensation, minBrightness, maxBrightness
  glm::vec4 bloom;    // bloomIntensity, bloomThreshold, bloomRamp, bloomLuminanceClamp
  glm::vec4 grain;    // bloomDirtMaskStrength, grainIntensity, grainResponse, rainPuddleStrength
  glm::vec4 misc;     // atmosphereDensity, cameraShakeFactor, 1 with a sky panorama, 0
  glm::vec4 dof;      // focus distance, focusRange, blurRadius, 0 (also "DoFParams0")
};

// The fragment-stage "PerFrame" block as the CPU writes it (std140, see per_frame.glsl).
struct PerFrameBlock
{
  glm::mat4 view;
  glm::mat4 projection;
  glm::mat4 view_projection;
  glm::mat4 inverse_view_projection;
  glm::vec4 camera_position;
  glm::vec4 sun_direction; // xyz towards the sun, w intensity
  glm::vec4 sun_color;
  glm::vec4 sky_color; // w ambient intensity
  glm::vec4 backbuffer_size;
  glm::vec4 time;    // total seconds, frame time, frame counter, 0
  glm::uvec4 lights; // light record count, first record in "LightBuffer", first in "LightIndexBuffer", 0
  PostEffectBlock post;
  // The camera's previous view-projection without the jitter (its current one on its first frame).
  glm::mat4 previous_view_projection;
  glm::vec4 jitter; // xy render pixels (x right, y down), zw the same in normalised device units
};
static_assert(offsetof(PerFrameBlock, post) == 368 &&
              offsetof(PerFrameBlock, previous_view_projection) == 576 &&
              offsetof(PerFrameBlock, jitter) == 640);
static_assert(sizeof(PerFrameBlock) == 656 && sizeof(PerFrameBlock) <= per_frame_fragment_size);

// One per-instance chunk: [start, start + size) of "_PerInstanceUniformBuffer".
struct Chunk
{
  u32 start = 0;
  u32 size = 0;
  u32 cursor = 0;
};

// Logs "Initializing Uniform Manager...", creates "_PerInstanceUniformBuffer",
// "_PerMaterialUniformBuffer", "_PerMaterialStagingUniformBuffer" and "PerFrameUniformBuffer" for
// `thread_count` recording threads (0: the main job pool's workers + 1), builds the chunk table,
// fills the per-material slot stack and resets the chunks at every frame start.
void init_uniform_manager(u32 thread_count = 0);
bool is_initialized();
// Destroys the buffers (deferred) and forgets the definitions.
void shutdown_uniform_manager();

// Frame start: every chunk of `frame` goes back to its start.
void begin_frame_uniforms(u32 frame);
// Threads that own a chunk (the main thread is thread 0).
u32 thread_count();
Chunk get_chunk(u32 frame, u32 thread);

// Where a block of `size` bytes goes after a chunk cursor: the next 256-byte boundary strictly
// above it (a cursor on a boundary moves a whole 256 on, so the first block of a chunk starts 256
// after the chunk's start).
inline u32 next_block_start(u32 cursor)
{
  return (cursor & ~(block_alignment - 1)) + block_alignment;
}
// Takes a block from the chunk of (current frame, thread): returns its offset in
// "_PerInstanceUniformBuffer", or no_offset (ERROR logged once per frame and thread) when the
// chunk is full or the thread has no chunk. Lock-free: each thread owns its chunk.
u32 allocate_instance_uniforms(u32 thread, u32 size);
// The persistently mapped bytes at an offset of "_PerInstanceUniformBuffer".
u8* instance_memory(u32 offset);
// Makes the writes of this frame's chunks visible to the device (no-op on coherent memory).
void flush_instance_uniforms();

// The uniform buffer definitions of the renderer configuration. Unknown value names are warned
// about and skipped; entries past 32 are dropped with a warning. Resets the scratch area.
void parse_uniform_buffers(const Core::Array<UniformBufferDeclaration>& declarations);
// Size and value-block offset of a uniform value by name; false for unknown names.
bool find_uniform_value(Core::Name name, u32& size, u32& offset);
// Writes every definition's packed bytes into the scratch area (each starting at the previous
// end rounded down to a multiple of 8, plus 8).
void pack_uniform_buffers();
// A definition's latest packed bytes; null and 0 for unknown names.
const u8* get_uniform_buffer(Core::Name name, u32* size);
// Where a definition's bytes start in the scratch area (no_offset for unknown names).
u32 get_uniform_buffer_offset(Core::Name name);
// The per-camera value block the definitions are packed from.
const u8* get_value_block();
// The radical inverse of n in base b (Halton sequence).
float radical_inverse(u32 n, u32 base);

// Time values the blocks carry; the renderer sets them once per frame.
void set_frame_time(float total_seconds, float delta_seconds, u32 frame_counter);
// The frame's sub-pixel jitter of the cameras' projections (render pixels; zero without the
// upscaler): the "PerFrame" block carries it, and update_camera takes it out again for the
// previous-frame matrices.
void set_jitter(glm::vec2 jitter);
// A clip-space matrix moved by `ndc` (x and y gain w times it): the jitter applied to or, with the
// negated offset, taken out of a projection or view-projection.
glm::mat4 shift_clip(const glm::mat4& clip, glm::vec2 ndc);
void set_sun(const glm::vec3& direction, float intensity, const glm::vec3& color);
void set_sky(const glm::vec3& color, float ambient);
// The post effects' values of the frame (all zero until set); update_camera also packs them into
// "PostParams0".."PostParams3" (lens, exposure, bloom, grain) and "DoFParams0".
void set_post_effect_block(const PostEffectBlock& block);
// Rebuilds the value block for a camera (`camera_slot` keeps its previous matrices), packs the
// definitions and writes the "PerFrame" blocks of the current frame. `render_size` is the full
// render size. The light count is the light buffer's at the time of the call: write the frame's
// light records first.
void update_camera(const CameraView& view, u32 camera_slot, glm::uvec2 render_size);
const PerFrameBlock& get_per_frame_block();

// Per-material slots: byte offsets into "_PerMaterialUniformBuffer".
u32 pop_material_slot();             // no_offset when none is left
void push_material_slot(u32 offset); // offsets outside the table or already free are ignored (warned)
u32 free_material_slot_count();
// Writes 16 bytes into a slot through the staging buffer and an immediate submission.
bool write_material_block(u32 slot_offset, const void* block16);

Core::Ref get_per_instance_buffer();
Core::Ref get_per_material_buffer();
Core::Ref get_per_frame_buffer();
} // namespace Lumbra::Renderer::Uniforms
