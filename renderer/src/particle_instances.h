// The particles' GPU instance records: the host-visible storage buffer "ParticleInstances", one
// block of max_instances 64-byte records per frame in flight, which the particle simulation fills
// each frame, and the one instanced draw of the material pass "GBufferVoxelParticle" (a 36-vertex
// cube per record, shaders/gbuffer_particle.vert) that puts this frame's records into the G-buffer.
// Main thread only.
#pragma once
#include "core/ref.h"
#include "core/types.h"

#include <cstddef>

namespace Lumbra::Renderer::ParticleInstances
{
constexpr u32 max_instances = 131072; // records per frame in flight

// One particle as the cube program reads it: 16 little-endian words.
struct InstanceRecord
{
  float position[3];          // world position of the cube's centre
  float size;                 // edge length
  float previous_position[3]; // position written in the previous frame
  float one;                  // 1.0
  float velocity[3];          // world velocity (already multiplied by the effect's velocity scale)
  float zero0;                // 0
  u32 color;                  // RGB8, sRGB like palette colours: R bits 0-7, G 8-15, B 16-23
  float emissive;             // emission = colour x emissive
  float zero1;                // 0
  u32 unused;
};
static_assert(sizeof(InstanceRecord) == 64);
static_assert(offsetof(InstanceRecord, previous_position) == 16 && offsetof(InstanceRecord, velocity) == 32 &&
              offsetof(InstanceRecord, color) == 48 && offsetof(InstanceRecord, emissive) == 52);

// Creates the buffer (frames in flight x max_instances records) and hooks the draw into the
// cameras' visibility lists. Needs the render system and the draw call manager; a second call
// keeps what it has.
void init();
// Hands the buffer back (deferred) and removes the draw.
void shutdown();
bool is_initialized();

// This frame's block of max_instances records (the frame being prepared: write it before the
// frame is rendered), or null when not initialised.
InstanceRecord* frame_block();
// How many records of this frame's block to draw (clamped to max_instances); makes them visible
// to the device. Each frame in flight keeps its own count until it is set again.
void set_instance_count(u32 count);
// This frame's count (0 when not initialised).
u32 get_instance_count();
Core::Ref get_buffer();
} // namespace Lumbra::Renderer::ParticleInstances
