// Flipbook animation components ("FlipbookAnimation"): play an entity's voxel shape through the
// numbered models of its resource ("beacon", "beacon_1", "beacon_2", ...) at a steady frame rate.
// The manager owns the frame counters and the per-frame step that copies each new frame's voxels
// into the shape's grid; that step runs as a parallel loop on the "Main" job pool.
//
// Frames: the displayed frame is firstFrame + currentFrame. Frame 0 is the resource named by the
// voxel shape's `voxelShapeName` (N), frame k the resource "N_k". The span firstFrame..lastFrame
// counts lastFrame - firstFrame + 1 frames; a lastFrame below firstFrame counts as a span of one.
//
// Main thread only, except inside animate_voxel_shapes, whose jobs each touch one component.
#pragma once
#include "core/components/variant.h"
#include "core/jobs.h"
#include "core/ref.h"

namespace Lumbra::Core::Components::FlipbookAnimationManager
{
// `flags` bits.
namespace Flags
{
constexpr u8 playing = 1u << 0;
constexpr u8 loop = 1u << 1;       // past the last frame the animation wraps to the first
constexpr u8 clear_grid = 1u << 2; // the grid is emptied before a new frame's voxels go in
} // namespace Flags

// Property defaults.
constexpr float default_speed = 1.0f; // frames per second
constexpr u8 default_flags = Flags::clear_grid;

// Logs "Initializing FlipbookAnimation Component Manager..." and registers "FlipbookAnimation"
// (TypeIds::flipbook_animation) with its operations and serializer.
void init();
void shutdown();

Ref create(Ref entity); // defaults written
void destroy(Ref component);
void reset(Ref component); // defaults written, the frame accumulator emptied
bool is_live(Ref component);
u8 get_type_id();
u32 get_num_active();
Ref get_component(Ref entity); // the flipbook of an entity, or the invalid handle
Ref get_entity(Ref component);

// ---- Properties ----

u8 get_first_frame(Ref component);
void set_first_frame(Ref component, u8 frame);
u8 get_last_frame(Ref component);
void set_last_frame(Ref component, u8 frame);
u8 get_current_frame(Ref component);
// Also empties the frame accumulator, so the new frame is shown for a whole frame period.
void set_current_frame(Ref component, u8 frame);
float get_speed(Ref component);
// Frames per second. Playing backwards is not supported: a negative or non-finite speed is
// refused with a warning and the old speed kept (the same holds for the reflected property and
// for files). Speed 0 holds the current frame.
void set_speed(Ref component, float speed);
u8 get_flags(Ref component);
void set_flags(Ref component, u8 flags);
// firstFrame + currentFrame: the number of the model the shape shows (or will show once playing).
u32 get_displayed_frame(Ref component);

// By reflected name ("firstFrame", "lastFrame", "currentFrame", "speed", "flags"), for the
// inspector and the plugin interface; the file form uses the same names.
Variant get_property(Ref component, const char* name);
bool set_property(Ref component, const char* name, const Variant& value);

// ---- Per frame ----

// Once per frame: advances every playing flipbook whose entity has a voxel shape by speed * dt
// frames and, where the displayed frame changed, copies that frame's voxels into the shape's grid
// (emptying it first with Flags::clear_grid; a frame of another size replaces the grid whole) and
// queues the shape for a rebuild. A flipbook's first played step (or its first on a new voxel
// shape) copies its displayed frame too, since the grid may hold any frame until then. Runs on
// the "Main" pool; returns when every component is done.
//
// A frame whose resource does not exist leaves the grid as it is and warns once per component.
void animate_voxel_shapes(float dt);
// The same loop on `pool`. On a pool that is not running the loop runs on the calling thread
// (the benchmark's single-thread baseline).
void animate_voxel_shapes(float dt, Jobs::JobPool& pool);
} // namespace Lumbra::Core::Components::FlipbookAnimationManager
