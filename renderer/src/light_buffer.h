// The frame's light records: the host-visible storage buffer "LightBuffer", one region of 65536
// records per frame in flight, which the world's light components fill when the frame's first
// camera becomes current and the lighting program (shaders/lighting.frag) loops over. The count
// and the first record of the frame reach the programs through the "PerFrame" block (uniforms.h).
// Main thread only.
#pragma once
#include "core/ref.h"
#include "core/types.h"

#include <glm/glm.hpp>

#include <cstddef>

namespace Lumbra::Renderer
{
// One light as the lighting program reads it: 96 bytes, little-endian, std430 (the struct of the
// same name in shaders/lighting.frag).
struct LightRecord
{
  glm::vec3 view_position{0.0f};  // 0
  float radius = 0.0f;            // 12
  glm::vec4 world_position{0.0f}; // 16: xyz and 1
  glm::vec3 color{0.0f};          // 32: linear
  float intensity = 0.0f;         // 44: with the pre-exposure applied
  glm::vec4 direction{0.0f};      // 48: xyz for lights with an IES profile, w 0
  u32 reserved0 = 0;              // 64: carries nothing
  i32 ies_profile = -1;           // 68: bindless image index of the IES profile, -1 without one
  i32 zero = 0;                   // 72
  float fog_intensity = 0.0f;     // 76
  u32 reserved1[2] = {};          // 80: carry nothing
  float shadow_intensity = 0.0f;  // 88
  u32 flags = 0;                  // 92: the light's flag byte widened
};
static_assert(sizeof(LightRecord) == 96);
static_assert(offsetof(LightRecord, radius) == 12 && offsetof(LightRecord, world_position) == 16 &&
              offsetof(LightRecord, color) == 32 && offsetof(LightRecord, intensity) == 44 &&
              offsetof(LightRecord, direction) == 48 && offsetof(LightRecord, ies_profile) == 68 &&
              offsetof(LightRecord, zero) == 72 && offsetof(LightRecord, fog_intensity) == 76 &&
              offsetof(LightRecord, shadow_intensity) == 88 && offsetof(LightRecord, flags) == 92);
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::LightBuffer
{
constexpr u32 max_records = 65536;                             // per frame
constexpr u32 region_size = max_records * sizeof(LightRecord); // 6 MiB per frame in flight

// Creates "LightBuffer" (frames in flight x 6 MiB, host-visible, storage) and hooks the frame
// start, which starts each frame with no records. Needs the render system; a second call keeps
// the buffer it has.
void init();
// Hands the buffer back (deferred); the frame hook stays and does nothing.
void shutdown();
bool is_initialized();
Core::Ref get_buffer();

// Starts the current frame's records over (every frame start does it too).
void begin_frame_records();
// Appends a record to the current frame's region. False when the buffer does not run or the
// region is full: the record is dropped. Only the first record dropped warns, until a whole frame
// has gone by without dropping any.
bool append_record(const LightRecord& record);
// Makes this frame's records visible to the device (no-op on coherent memory).
void flush_records();

// This frame's record count, and the index of its first record in the buffer.
u32 get_record_count();
u32 get_first_record();
// This frame's records as written (null when the buffer does not run).
const LightRecord* get_records();
} // namespace Lumbra::Renderer::LightBuffer
