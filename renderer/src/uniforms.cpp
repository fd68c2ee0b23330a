// The uniform manager: buffers, per-thread chunks, per-material slots, the per-camera value
// block, packing of the configuration's uniform buffer definitions and the "PerFrame" blocks.
#include "renderer/src/uniforms.h"

#include "core/jobs.h"
#include "core/log.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/light_clusters.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"

#include <glm/gtc/type_ptr.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace Lumbra::Renderer::Uniforms
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// One value a definition may name: its name, its byte size and where its bytes sit in the 864-byte
// value block.
struct ValueInfo
{
  const char* name;
  u32 size;
  u32 offset;
};

// The values a definition may name, with their place in the value block.
constexpr ValueInfo value_table[] = {
    {"InverseViewMatrix", 64, 0},
    {"ProjectionMatrix", 64, 64},
    {"InverseProjectionMatrix", 64, 128},
    {"InverseViewProjectionMatrix", 64, 192},
    {"ViewProjectionMatrix", 64, 256},
    {"CameraWorldPosition", 16, 320},
    {"ViewMatrix", 64, 352},
    {"PrevViewMatrix", 64, 416},
    {"PrevProjectionMatrix", 64, 480},
    {"HaltonSamples", 16, 544},
    {"BlurParamsXNormal", 16, 592},
    {"BlurParamsYNormal", 16, 608},
    {"BlurParamsXMedium", 16, 624},
    {"BlurParamsYMedium", 16, 640},
    {"BlurParamsXLow", 16, 656},
    {"BlurParamsYLow", 16, 672},
    {"CameraParameters", 16, 688},
    {"PostParams0", 16, 704},
    {"PostParams1", 16, 720},
    {"PostParams2", 16, 736},
    {"PostParams3", 16, 752},
    {"HdrParams0", 16, 768},
    {"BackbufferSize", 16, 784},
    {"MotionBlurParams0", 16, 800},
    {"DoFParams0", 16, 816},
    {"PerPixelPickingParams", 16, 832},
    {"VolumeParams", 16, 848},
};
// Not nameable: a further position and the Halton points of the 32- and 16-frame cycles.
constexpr u32 previous_position_offset = 336;
// 560 and 576 fill the gap between "HaltonSamples" at 544 and "BlurParamsXNormal" at 592.
constexpr u32 halton32_offset = 560;
constexpr u32 halton16_offset = 576;

// An entry keeps only size and offset, copied from value_table, so packing never looks names up
// again.
struct Entry
{
  u32 size = 0;
  u32 offset = 0; // in the value block
};

// Its size is the sum of its entries' sizes, at most max_definition_entries (32) of them.
// packed_offset stays no_offset until a pack places it, and goes back to no_offset when the
// scratch area cannot hold it.
struct Definition
{
  Name name;
  Entry entries[max_definition_entries];
  u32 entry_count = 0;
  u32 size = 0;
  u32 packed_offset = no_offset; // in the scratch area, after the first pack
};

// The matrices and position that update_camera stored on its last call for one camera slot. While
// valid is false, the next call seeds them with the current camera, so the previous and current
// frames match.
struct CameraHistory
{
  bool valid = false;
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  glm::vec3 position{0.0f};
  glm::mat4 view_projection{1.0f}; // unjittered
};

// Each chunk is written by one thread only; the padding keeps two threads' cursors off one
// cache line (padding rather than over-alignment: the engine's allocators align to 16).
struct PaddedChunk
{
  Chunk chunk;
  // Set to 1 by the first overflow of a frame, so the exhaustion error is logged once per frame
  // and thread.
  std::atomic<u32> overflow_reported{0};
  u8 padding[64 - sizeof(Chunk) - sizeof(std::atomic<u32>)] = {};
};

// The single instance behind every function here. Apart from the chunks, it is used from the main
// thread.
struct State
{
  bool initialized = false;
  bool frame_callback_registered = false;
  u32 threads = 1;
  Ref per_instance;
  Ref per_material;
  Ref per_material_staging;
  Ref per_frame;
  u8* per_instance_mapped = nullptr;
  // Chunk of (frame, thread) is at index frame * threads + thread.
  Array<PaddedChunk> chunks; // frames_in_flight x threads
  // Byte offsets of free slots; slot_free, indexed by offset / material_slot_size, mirrors which
  // offsets are on the stack so a double release can be refused.
  Array<u32> free_slots;     // top = back
  bool slot_free[material_slot_count] = {};

  Array<Definition> definitions;
  Array<u8> scratch;
  // Only update_camera writes it, through put. Names it never writes, such as "HdrParams0",
  // "MotionBlurParams0", "PerPixelPickingParams" and "VolumeParams", read as zero.
  alignas(16) u8 values[value_block_size] = {};
  Array<glm::vec4> halton; // 1024 points, (h2, h3, h5, 0)
  // Indexed by camera_slot % 8, so slots 0 and 8 share one history.
  CameraHistory history[8];

  float total_seconds = 0.0f;
  float delta_seconds = 0.0f;
  u32 frame_counter = 0;
  glm::vec3 sun_direction = glm::normalize(glm::vec3(0.35f, 0.85f, 0.4f));
  float sun_intensity = 3.0f;
  glm::vec3 sun_color{1.0f, 0.95f, 0.85f};
  glm::vec3 sky_color{0.45f, 0.62f, 0.9f};
  float ambient = 0.35f;
  PostEffectBlock post{};
  glm::vec2 jitter{0.0f};
  PerFrameBlock per_frame_block{};
} state;

// Creates the description and then its GPU resources, so the returned buffer can be mapped or
// bound at once.
Ref make_buffer(const char* name, u32 memory_kind, u32 size)
{
  BufferDescription description;
  description.name = Name(name);
  description.type = BufferType::Uniform;
  description.memory_kind = memory_kind;
  description.size = size;
  const Ref buffer = ResourcesBuffer::create_buffer(description);
  ResourcesBuffer::create_resources(&buffer, 1);
  return buffer;
}

// Stays registered after shutdown and does nothing while the manager is not initialized.
void on_frame_start(VkCommandBuffer, u32 frame)
{
  if (state.initialized)
    begin_frame_uniforms(frame);
}

// Built once; later calls keep the table. Entry i holds point i + 1, because point 0 is 0 in every
// base. Entry 0 is therefore (0.5, 1/3, 0.2, 0).
void build_halton()
{
  if (!state.halton.empty())
    return;
  state.halton.resize(halton_point_count);
  for (u32 i = 0; i < halton_point_count; ++i)
    state.halton[i] =
        glm::vec4(radical_inverse(i + 1, 2), radical_inverse(i + 1, 3), radical_inverse(i + 1, 5), 0.0f);
}

// Computed on demand for the short 32- and 16-frame cycles instead of being read from the table.
glm::vec4 halton_point(u32 n)
{
  return glm::vec4(radical_inverse(n, 2), radical_inverse(n, 3), radical_inverse(n, 5), 0.0f);
}

// Copies raw bytes into the value block. offset + sizeof(T) must stay within value_block_size.
template <typename T> void put(u32 offset, const T& value)
{
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(state.values + offset, &value, sizeof(T));
}
} // namespace

// Mirrors the base-b digits of n around the radix point. For n = 6, base 2 (binary 110), the
// digits 0, 1, 1 add 0*0.5 + 1*0.25 + 1*0.125 = 0.375. The sum is kept in double and rounded to
// float once; n = 0 gives 0.
float radical_inverse(u32 n, u32 base)
{
  double result = 0.0;
  double fraction = 1.0 / double(base);
  while (n > 0)
  {
    result += double(n % base) * fraction;
    n /= base;
    fraction /= double(base);
  }
  return float(result);
}

// Does nothing when already initialized.
void init_uniform_manager(u32 thread_count)
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Uniform Manager...");
  if (thread_count == 0)
    thread_count = Core::Jobs::worker_count(Core::Jobs::main_pool()) + 1;
  state.threads = thread_count;
  // Each thread gets 2 * chunk_size = 8 MiB, so 4 threads give 32 MiB, logged as "32.00 MB".
  const u32 per_instance_size = thread_count * per_instance_bytes_per_thread;
  state.per_instance = make_buffer("_PerInstanceUniformBuffer", MemoryKind::upload, per_instance_size);
  state.per_material =
      make_buffer("_PerMaterialUniformBuffer", MemoryKind::device, material_slot_count * material_slot_size);
  state.per_material_staging =
      make_buffer("_PerMaterialStagingUniformBuffer", MemoryKind::upload, material_slot_size);
  state.per_frame = make_buffer("PerFrameUniformBuffer", MemoryKind::upload,
                                RenderSystem::frames_in_flight * per_frame_region_size);
  state.per_instance_mapped = static_cast<u8*>(ResourcesBuffer::get_mapped(state.per_instance));

  state.chunks = Array<PaddedChunk>(RenderSystem::frames_in_flight * thread_count);
  for (u32 i = 0; i < state.chunks.size(); ++i)
    state.chunks[i].chunk = Chunk{i * chunk_size, chunk_size, i * chunk_size};
  LB_INFO("Allocated %.2f MB of per instance uniform memory...",
          double(per_instance_size) / (1024.0 * 1024.0));

  state.free_slots.clear();
  // Pushes offsets from the last slot down, so the first pop returns offset 0, then 256, and so
  // on.
  for (u32 i = material_slot_count; i > 0; --i)
  {
    state.free_slots.push_back((i - 1) * material_slot_size); // offset 0 on top
    state.slot_free[i - 1] = true;
  }
  LB_INFO("Allocated %.2f MB of per material uniform memory...",
          double(material_slot_count * material_slot_size) / (1024.0 * 1024.0));
  // Built here and in parse_uniform_buffers, so either call order leaves the table filled.
  build_halton();
  if (state.scratch.size() != scratch_size)
    state.scratch.assign(scratch_size, 0);
  // The flag is never reset by shutdown, so the callback is registered at most once even across
  // shutdown and init cycles.
  if (!state.frame_callback_registered)
  {
    RenderSystem::add_frame_start_callback(&on_frame_start);
    state.frame_callback_registered = true;
  }
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

// The Halton table and scratch area stay allocated. Clearing the histories makes each camera seed
// its history again after the next init.
void shutdown_uniform_manager()
{
  if (!state.initialized)
    return;
  for (Ref buffer : {state.per_instance, state.per_material, state.per_material_staging, state.per_frame})
    ResourcesBuffer::destroy_buffer(buffer);
  state.per_instance = state.per_material = state.per_material_staging = state.per_frame = Core::invalid_ref;
  state.per_instance_mapped = nullptr;
  state.chunks = Array<PaddedChunk>();
  state.free_slots.clear();
  state.definitions.clear();
  for (CameraHistory& history : state.history)
    history = CameraHistory{};
  state.initialized = false;
}

// Frames outside frames_in_flight are ignored. Resetting overflow_reported lets an exhaustion be
// logged again this frame.
void begin_frame_uniforms(u32 frame)
{
  if (!state.initialized || frame >= RenderSystem::frames_in_flight)
    return;
  for (u32 t = 0; t < state.threads; ++t)
  {
    PaddedChunk& padded = state.chunks[frame * state.threads + t];
    padded.chunk.cursor = padded.chunk.start;
    padded.overflow_reported.store(0, std::memory_order_relaxed);
  }
}

u32 thread_count()
{
  return state.threads;
}

// Returns a copy; an all-zero Chunk for an invalid frame or thread, or before init.
Chunk get_chunk(u32 frame, u32 thread)
{
  if (!state.initialized || frame >= RenderSystem::frames_in_flight || thread >= state.threads)
    return {};
  return state.chunks[frame * state.threads + thread].chunk;
}

// Uses the chunk of the current frame index.
u32 allocate_instance_uniforms(u32 thread, u32 size)
{
  if (!state.initialized)
    return no_offset;
  if (thread >= state.threads)
  {
    LB_ERROR("Recording thread %u has no per instance uniform memory (%u threads)!", thread, state.threads);
    return no_offset;
  }
  PaddedChunk& padded = state.chunks[RenderSystem::get_frame_index() * state.threads + thread];
  Chunk& chunk = padded.chunk;
  // With a chunk at 0 and cursor 0, a 100-byte block starts at 256 and moves the cursor to 356;
  // the next block starts at 512. No block ever starts at the chunk's first byte.
  const u64 start = next_block_start(chunk.cursor);
  // Computed in u64 so a huge size cannot wrap past the check.
  if (start + size > u64(chunk.start) + chunk.size)
  {
    // exchange makes exactly one caller per frame and thread see 0 and log.
    if (padded.overflow_reported.exchange(1, std::memory_order_relaxed) == 0)
      LB_ERROR("Per instance uniform memory of thread %u is exhausted for this frame (%u bytes); draws are "
               "skipped!",
               thread, chunk.size);
    return no_offset;
  }
  chunk.cursor = u32(start + size);
  return u32(start);
}

// Null before init and after shutdown; the offset is not range-checked.
u8* instance_memory(u32 offset)
{
  return state.per_instance_mapped ? state.per_instance_mapped + offset : nullptr;
}

void flush_instance_uniforms()
{
  if (state.initialized)
    GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.per_instance));
}

// Unknown names are skipped before the count check, so they use no entry slot. Packed offsets stay
// no_offset until the next pack.
void parse_uniform_buffers(const Array<UniformBufferDeclaration>& declarations)
{
  build_halton();
  state.definitions.clear();
  for (const UniformBufferDeclaration& declaration : declarations)
  {
    Definition definition;
    definition.name = declaration.name;
    for (Name entry : declaration.entries)
    {
      u32 size = 0;
      u32 offset = 0;
      if (!find_uniform_value(entry, size, offset))
      {
        LB_WARNING("Uniform buffer '%s' names the unknown uniform value '%s'; it is skipped.",
                   declaration.name.text(), entry.text());
        continue;
      }
      if (definition.entry_count == max_definition_entries)
      {
        LB_WARNING("Uniform buffer '%s' has more than %u entries; the rest are ignored.",
                   declaration.name.text(), max_definition_entries);
        break;
      }
      definition.entries[definition.entry_count++] = {size, offset};
      definition.size += size;
    }
    state.definitions.push_back(definition);
  }
  state.scratch.assign(scratch_size, 0);
}

// Linear search over the 27 names of value_table, building a Name for each one.
bool find_uniform_value(Name name, u32& size, u32& offset)
{
  for (const ValueInfo& info : value_table)
  {
    if (Name(info.name) == name)
    {
      size = info.size;
      offset = info.offset;
      return true;
    }
  }
  return false;
}

// Every update_camera call repacks into the same positions, so the scratch area holds the values
// of the last camera updated.
void pack_uniform_buffers()
{
  if (state.scratch.size() != scratch_size)
    state.scratch.assign(scratch_size, 0);
  u32 end = 0;
  for (Definition& definition : state.definitions)
  {
    // Rounds the previous end down to a multiple of 8 and adds 8. End 0 gives start 8; a 148-byte
    // definition ends at 156, so the next one starts at 152 + 8 = 160. An end of 160 gives 168,
    // which leaves 8 bytes unused.
    const u32 start = (end & ~7u) + 8;
    if (u64(start) + definition.size > scratch_size)
    {
      LB_ERROR("Uniform buffer '%s' does not fit the %u bytes of uniform scratch memory!",
               definition.name.text(), scratch_size);
      // end is left unchanged, so smaller definitions after this one can still be packed.
      definition.packed_offset = no_offset;
      continue;
    }
    u32 cursor = start;
    for (u32 e = 0; e < definition.entry_count; ++e)
    {
      std::memcpy(state.scratch.data() + cursor, state.values + definition.entries[e].offset,
                  definition.entries[e].size);
      cursor += definition.entries[e].size;
    }
    definition.packed_offset = start;
    end = cursor;
  }
}

// Uses the first definition with the name. One that did not fit ends the search, giving null and
// size 0.
const u8* get_uniform_buffer(Name name, u32* size)
{
  for (const Definition& definition : state.definitions)
  {
    if (definition.name != name)
      continue;
    if (definition.packed_offset == no_offset)
      break;
    if (size)
      *size = definition.size;
    return state.scratch.data() + definition.packed_offset;
  }
  if (size)
    *size = 0;
  return nullptr;
}

// Also no_offset for a known definition before its first pack or when it did not fit.
u32 get_uniform_buffer_offset(Name name)
{
  for (const Definition& definition : state.definitions)
    if (definition.name == name)
      return definition.packed_offset;
  return no_offset;
}

const u8* get_value_block()
{
  return state.values;
}

void set_frame_time(float total_seconds, float delta_seconds, u32 frame_counter)
{
  state.total_seconds = total_seconds;
  state.delta_seconds = delta_seconds;
  state.frame_counter = frame_counter;
}

// A direction shorter than 1e-6 falls back to straight up (0, 1, 0).
void set_sun(const glm::vec3& direction, float intensity, const glm::vec3& color)
{
  const float length = glm::length(direction);
  state.sun_direction = length > 1e-6f ? direction / length : glm::vec3(0.0f, 1.0f, 0.0f);
  state.sun_intensity = intensity;
  state.sun_color = color;
}

void set_sky(const glm::vec3& color, float ambient)
{
  state.sky_color = color;
  state.ambient = ambient;
}

void set_jitter(glm::vec2 jitter)
{
  state.jitter = jitter;
}

// glm is column-major, so clip[c][3] is the w row. Adding ndc times it to the x and y rows gives
// x' = x + ndc.x * w. After the divide that is x/w + ndc.x, the same shift at every depth.
glm::mat4 shift_clip(const glm::mat4& clip, glm::vec2 ndc)
{
  glm::mat4 shifted = clip;
  for (int c = 0; c < 4; ++c)
  {
    shifted[c][0] += ndc.x * clip[c][3];
    shifted[c][1] += ndc.y * clip[c][3];
  }
  return shifted;
}

void set_post_effect_block(const PostEffectBlock& block)
{
  state.post = block;
}

void update_camera(const CameraView& view, u32 camera_slot, glm::uvec2 render_size)
{
  CameraHistory& history = state.history[camera_slot % 8];
  // At least 1 per axis, so a zero render size does not divide by zero below.
  const glm::vec2 size = glm::max(glm::vec2(render_size), glm::vec2(1.0f));
  // Normalised device coordinates span 2 across the render size. A 0.5-pixel jitter at 1920 wide
  // gives 2 * 0.5 / 1920 ≈ 0.00052.
  const glm::vec2 jitter_ndc = 2.0f * state.jitter / size;
  const glm::mat4 unjittered = shift_clip(view.view_projection, -jitter_ndc);
  if (!history.valid)
    history = {true, view.view, view.projection, view.position, unjittered};
  // Read before the history is overwritten at the end, so it is the previous frame's matrix, or
  // the current unjittered one on a slot's first call.
  const glm::mat4 previous_view_projection = history.view_projection;

  put(0, view.inverse_view);
  put(64, view.projection);
  put(128, view.inverse_projection);
  put(192, view.inverse_view_projection);
  put(256, view.view_projection);
  put(320, glm::vec4(view.position, 1.0f));
  put(previous_position_offset, glm::vec4(history.position, 1.0f));
  put(352, view.view);
  put(416, history.view);
  put(480, history.projection);
  // Point frame_counter % 1024 + 1 of the table, or zero if the table was never built.
  put(544, state.halton.empty() ? glm::vec4(0.0f) : state.halton[state.frame_counter % halton_point_count]);
  put(halton32_offset, halton_point(state.frame_counter % 32 + 1));
  put(halton16_offset, halton_point(state.frame_counter % 16 + 1));
  // Separable blur steps at three resolutions: one texel along the axis.
  const glm::vec2 texel = 1.0f / size;
  put(592, glm::vec4(texel.x, 0.0f, 0.0f, 0.0f));
  put(608, glm::vec4(0.0f, texel.y, 0.0f, 0.0f));
  put(624, glm::vec4(texel.x * 2.0f, 0.0f, 0.0f, 0.0f));
  put(640, glm::vec4(0.0f, texel.y * 2.0f, 0.0f, 0.0f));
  put(656, glm::vec4(texel.x * 4.0f, 0.0f, 0.0f, 0.0f));
  put(672, glm::vec4(0.0f, texel.y * 4.0f, 0.0f, 0.0f));
  // z is the orthographic size for orthographic cameras and the field of view otherwise.
  put(688, glm::vec4(view.near_plane, view.far_plane, view.orthographic ? view.orthographic_size : view.fov,
                     view.aspect_ratio));
  put(784, glm::vec4(size, 1.0f / size.x, 1.0f / size.y));
  put(704, state.post.lens);
  put(720, state.post.exposure);
  put(736, state.post.bloom);
  put(752, state.post.grain);
  put(816, state.post.dof);
  // Written only after the previous values above were copied out.
  history = {true, view.view, view.projection, view.position, unjittered};
  // Packing after the block is complete gives the definitions this camera's values.
  pack_uniform_buffers();

  PerFrameBlock& block = state.per_frame_block;
  block.view = view.view;
  block.projection = view.projection;
  block.view_projection = view.view_projection;
  block.inverse_view_projection = view.inverse_view_projection;
  block.camera_position = glm::vec4(view.position, 1.0f);
  block.sun_direction = glm::vec4(state.sun_direction, state.sun_intensity);
  block.sun_color = glm::vec4(state.sun_color, 1.0f);
  block.sky_color = glm::vec4(state.sky_color, state.ambient);
  block.backbuffer_size = glm::vec4(size, 1.0f / size.x, 1.0f / size.y);
  block.time = glm::vec4(state.total_seconds, state.delta_seconds, float(state.frame_counter), 0.0f);
  block.lights = glm::uvec4(LightBuffer::get_record_count(), LightBuffer::get_first_record(),
                            LightClusters::get_first_record(), 0u);
  block.post = state.post;
  block.previous_view_projection = previous_view_projection;
  block.jitter = glm::vec4(state.jitter, jitter_ndc);

  u8* mapped = static_cast<u8*>(ResourcesBuffer::get_mapped(state.per_frame));
  // Without a mapping, the CPU copy read by get_per_frame_block is still updated.
  if (!mapped)
    return;
  // Frame 1's region starts at 2048. Its vertex block is the first 16 bytes and its fragment block
  // starts 1024 further on.
  u8* region = mapped + RenderSystem::get_frame_index() * per_frame_region_size;
  // The vertex-stage block: the camera position and the time, for programs that animate.
  const glm::vec4 vertex_block(view.position, state.total_seconds);
  std::memcpy(region, &vertex_block, per_frame_vertex_size);
  // Zeroes all 720 bytes first, so the 64 bytes past the 656-byte block read as zero.
  std::memset(region + per_frame_fragment_offset, 0, per_frame_fragment_size);
  std::memcpy(region + per_frame_fragment_offset, &block, sizeof(block));
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.per_frame));
}

const PerFrameBlock& get_per_frame_block()
{
  return state.per_frame_block;
}

// Also marks the slot taken, so releasing it later is accepted.
u32 pop_material_slot()
{
  if (state.free_slots.empty())
    return no_offset;
  const u32 offset = state.free_slots.back();
  state.free_slots.pop_back();
  state.slot_free[offset / material_slot_size] = false;
  return offset;
}

void push_material_slot(u32 offset)
{
  // Refuses misaligned, out-of-range and already free offsets. 300 fails the alignment test and is
  // warned about. no_offset also fails it (remainder 255) but is rejected without a warning.
  if (offset % material_slot_size != 0 || offset / material_slot_size >= material_slot_count ||
      state.slot_free[offset / material_slot_size])
  {
    if (offset != no_offset)
      LB_WARNING("Per material slot %u is not a taken slot; it is not released.", offset);
    return;
  }
  state.slot_free[offset / material_slot_size] = true;
  state.free_slots.push_back(offset);
}

u32 free_material_slot_count()
{
  return u32(state.free_slots.size());
}

// Checks only that the offset lies within the slot table. Each call waits on its own immediate
// submission, and the single staging block is reused from offset 0.
bool write_material_block(u32 slot_offset, const void* block16)
{
  if (!state.initialized || slot_offset / material_slot_size >= material_slot_count)
    return false;
  u8* staging = static_cast<u8*>(ResourcesBuffer::get_mapped(state.per_material_staging));
  const VkBuffer source = ResourcesBuffer::get_buffer(state.per_material_staging);
  const VkBuffer destination = ResourcesBuffer::get_buffer(state.per_material);
  if (!staging || !source || !destination)
    return false;
  std::memcpy(staging, block16, material_block_size);
  GpuMemoryManager::flush(ResourcesBuffer::get_allocation(state.per_material_staging));
  const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
  const VkBufferCopy region{0, slot_offset, material_block_size};
  vkCmdCopyBuffer(command_buffer, source, destination, 1, &region);
  RenderSystem::end_immediate_submission();
  return true;
}

// Core::invalid_ref before init and after shutdown, like the other two getters.
Ref get_per_instance_buffer()
{
  return state.per_instance;
}

Ref get_per_material_buffer()
{
  return state.per_material;
}

Ref get_per_frame_buffer()
{
  return state.per_frame;
}
} // namespace Lumbra::Renderer::Uniforms
