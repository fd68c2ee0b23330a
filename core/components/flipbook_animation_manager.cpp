// Flipbook animation components: the family record with the frame counters, the speed checks of
// every way a speed comes in, and the per-frame animation.
//
// The animation is one parallel loop over the dense components. A job reads only its own
// component's fields and its own voxel shape (distinct flipbooks belong to distinct entities, so
// to distinct shapes), writes that shape's grid in place, and leaves what must happen on the main
// thread (a grid of another size, the rebuild request, the missing-frame warning) in its own
// element of `changes`, which the main thread works through after the loop in dense order. The
// shape and resource accessors the jobs call (get_component, get_voxel_shape_name,
// get_dimensions, get_grid_for_writing, find, get_compressed_grid) only read their managers'
// tables, and nothing changes those while the main thread waits in the loop. The shapes' own
// rebuild jobs may still be running then; they mesh a copy of the grid taken when they started.
#include "core/components/flipbook_animation_manager.h"

#include "core/components/component_family.h"
#include "core/log.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Lumbra::Core::Components::FlipbookAnimationManager
{
namespace
{
namespace Shapes = Voxels::VoxelShapeManager;
namespace Resources = Voxels::VoxelShapeResources;

constexpr u16 no_frame = 0xFFFF;

ComponentFamily family;

// What a job leaves for the main thread.
enum class Change : u8
{
  none,
  copied,  // the grid holds the new frame: queue a rebuild
  resized, // the frame has another size: resize, copy and queue on the main thread
  missing, // no resource of the frame's name: warn (once per component)
};

struct FrameChange
{
  Change change = Change::none;
  u16 frame = 0;
  Ref shape;
  Ref resource;
};

struct State
{
  // Properties.
  u32 first_frame = 0;
  u32 last_frame = 0;
  u32 current_frame = 0;
  u32 speed = 0;
  u32 flags = 0;
  // Internal: the fraction of a frame played so far; the frame whose voxels the grid holds and
  // the shape it was copied into (so a new shape on the entity gets its frame); the warning latch.
  u32 accumulator = 0;
  u32 shown_frame = 0;
  u32 shown_shape = 0;
  u32 warned = 0;
  // One element per dense position, written by the loop's jobs.
  Array<FrameChange> changes;
} state;

template <typename T> T& at(u32 field, Ref component)
{
  return family_field<T>(family, field, component);
}
template <typename T> T* column(u32 field)
{
  return field_array<T>(family.storage, field);
}

// Speeds that can play: finite and not negative (0 holds the frame).
bool usable_speed(float speed)
{
  return std::isfinite(speed) && speed >= 0.0f;
}

// The frames firstFrame..lastFrame; a reversed pair counts as one frame, so the loop's modulo
// never divides by zero.
u32 span_of(u8 first, u8 last)
{
  return last >= first ? u32(last) - first + 1 : 1;
}

// The resource name of a frame of the shape named `shape_name`: the name itself for frame 0,
// "%s_%u" otherwise. Only the hash is needed to find the resource, so nothing is interned here
// (the loop's jobs call this); `text` receives the name for messages.
Name frame_name(Name shape_name, u32 frame, char (&text)[256])
{
  if (frame == 0)
  {
    std::snprintf(text, sizeof(text), "%s", shape_name.text());
    return shape_name;
  }
  if (!shape_name.valid())
  {
    text[0] = 0;
    return Name();
  }
  const int length = std::snprintf(text, sizeof(text), "%s_%u", shape_name.text(), frame);
  // A cut name would hash to some other resource's name.
  return length > 0 && size_t(length) < sizeof(text) ? Name(hash_name(text)) : Name();
}

// Moves the frame counter on by speed * dt frames and keeps the fraction. The product is taken
// in double precision so no float speed and time step can overflow it.
void advance(float& accumulator, u8& current, u32 span, bool loop, float speed, float dt)
{
  const double step = double(speed) * double(dt);
  if (!(step > 0.0) || !std::isfinite(step))
    return; // a paused, negative or broken speed or time step holds the frame
  const double total = double(accumulator) + step;
  const double whole = std::floor(total);
  accumulator = float(total - whole);
  if (loop)
    current = u8((current % span + u32(std::fmod(whole, double(span)))) % span);
  else
    current = u8(std::min(double(current) + whole, double(span - 1)));
}

// A frame of the grid's own size goes in place: with the clear bit it is unpacked straight into
// the grid; without, into `scratch` first and only the frame's solid voxels are written, so its
// empty voxels show what the grid held before.
void copy_frame(const Array<u8>& blob, u8* grid, u64 count, bool clear, TempArray<u8>& scratch)
{
  if (clear)
  {
    // Blobs come from the loader's own compressor; should one still fail, the grid ends empty
    // rather than half written.
    if (!Voxels::decompress_blob(blob.data(), blob.size(), grid, count))
      std::memset(grid, 0, count);
    return;
  }
  if (!Voxels::decompress_blob(blob.data(), blob.size(), scratch, count) || scratch.size() != count)
    return;
  for (u64 i = 0; i < count; ++i)
    if (scratch[i] != 0)
      grid[i] = scratch[i];
}

// One component's step (a job runs this for each item of its batch).
void animate_at(u32 position, float dt, TempArray<u8>& scratch)
{
  FrameChange& change = state.changes[position];
  change = FrameChange{};
  const u8 flags = column<u8>(state.flags)[position];
  if (!(flags & Flags::playing))
    return;
  const Ref shape = Shapes::get_component(column<Ref>(owner_field)[position]);
  if (!shape.valid())
    return;

  const u8 first = column<u8>(state.first_frame)[position];
  u8& current = column<u8>(state.current_frame)[position];
  advance(column<float>(state.accumulator)[position], current,
          span_of(first, column<u8>(state.last_frame)[position]), (flags & Flags::loop) != 0,
          column<float>(state.speed)[position], dt);

  const u16 frame = u16(first + current);
  u16& shown_frame = column<u16>(state.shown_frame)[position];
  Ref& shown_shape = column<Ref>(state.shown_shape)[position];
  if (frame == shown_frame && shape == shown_shape)
    return;
  shown_frame = frame;
  shown_shape = shape;
  change.frame = frame;
  change.shape = shape;

  char text[256];
  change.resource = Resources::find(frame_name(Shapes::get_voxel_shape_name(shape), frame, text));
  if (!change.resource.valid())
  {
    change.change = Change::missing;
    return;
  }
  const glm::u16vec3 dimensions = Resources::get_dimensions(change.resource);
  u8* grid = Shapes::get_grid_for_writing(shape);
  if (dimensions != Shapes::get_dimensions(shape) || !grid)
  {
    change.change = Change::resized;
    return;
  }
  copy_frame(Resources::get_compressed_grid(change.resource), grid, Voxels::voxel_count(dimensions),
             (flags & Flags::clear_grid) != 0, scratch);
  change.change = Change::copied;
}

// A frame of another size: the grid takes the frame's size and becomes the frame, whatever the
// clear bit says (the old voxels have no place in the new layout).
void resize_to_frame(const FrameChange& change)
{
  const glm::u16vec3 dimensions = Resources::get_dimensions(change.resource);
  Shapes::resize_grid(change.shape, dimensions);
  u8* grid = Shapes::get_grid_for_writing(change.shape);
  if (!grid)
    return;
  const u64 count = Voxels::voxel_count(Shapes::get_dimensions(change.shape));
  std::memset(grid, 0, count);
  // A frame above the mesher's size limit was clamped (and warned about) by resize_grid; it stays
  // empty rather than showing a cut-up copy.
  if (Shapes::get_dimensions(change.shape) == dimensions)
  {
    TempArray<u8> scratch;
    copy_frame(Resources::get_compressed_grid(change.resource), grid, count, true, scratch);
  }
}

void warn_missing(u32 position, const FrameChange& change)
{
  u8& warned = column<u8>(state.warned)[position];
  if (warned)
    return;
  warned = 1;
  const Name shape_name = Shapes::get_voxel_shape_name(change.shape);
  if (!shape_name.valid())
  {
    LB_WARNING("Flipbook animation %08x: its voxel shape has no voxelShapeName to take frames from; the "
               "shape keeps its voxels.",
               handle_at(family.storage, position).value);
    return;
  }
  char text[256];
  frame_name(shape_name, change.frame, text);
  LB_WARNING("Flipbook animation %08x: frame %u of voxel shape '%s' has no resource named '%s'; the "
             "shape keeps its voxels.",
             handle_at(family.storage, position).value, change.frame, shape_name.text(), text);
}

// ---- Files ----

// The file form is the family's; a speed no animation can play is refused where it enters.
void read_flipbook(Ref component, const JsonValue& properties, const SerializeOptions& options)
{
  if (!family_live(family, component))
    return;
  const float before = at<float>(state.speed, component);
  family_read(family, component, properties, options);
  float& speed = at<float>(state.speed, component);
  if (!usable_speed(speed))
  {
    LB_WARNING("Flipbook animation %08x: \"speed\" of %g cannot play; kept %g.", component.value,
               double(speed), double(before));
    speed = before;
  }
}
} // namespace

void init()
{
  if (!begin_family(family, "FlipbookAnimation", TypeIds::flipbook_animation,
                    "Initializing FlipbookAnimation Component Manager..."))
    return;
  ComponentStorage& storage = family.storage;
  state.first_frame = add_field(storage, "firstFrame", "uint", u8(0));
  state.last_frame = add_field(storage, "lastFrame", "uint", u8(0));
  state.current_frame = add_field(storage, "currentFrame", "uint", u8(0));
  state.speed = add_field(storage, "speed", "float", default_speed);
  state.flags = add_field(storage, "flags", "uint", default_flags);
  state.accumulator = add_internal_field(family.storage, 0.0f);
  state.shown_frame = add_internal_field(family.storage, no_frame);
  state.shown_shape = add_internal_field(family.storage, invalid_ref);
  state.warned = add_internal_field(family.storage, u8(0));
  ComponentSerializer serializer = family_serializer<family>();
  serializer.read = &read_flipbook;
  register_family(family, family_operations<family>(), serializer);
}

void shutdown()
{
  shutdown_family(family);
  state.changes = Array<FrameChange>();
}

Ref create(Ref entity)
{
  return family_create(family, entity);
}
void destroy(Ref component)
{
  family_destroy(family, component);
}
void reset(Ref component)
{
  family_reset(family, component);
}
bool is_live(Ref component)
{
  return family_live(family, component);
}
u8 get_type_id()
{
  return TypeIds::flipbook_animation;
}
u32 get_num_active()
{
  return family_count(family);
}
Ref get_component(Ref entity)
{
  return family_component_of(family, entity);
}
Ref get_entity(Ref component)
{
  return family_entity_of(family, component);
}

// ---- Properties ----

u8 get_first_frame(Ref component)
{
  return family_live(family, component) ? at<u8>(state.first_frame, component) : 0;
}
void set_first_frame(Ref component, u8 frame)
{
  if (family_live(family, component))
    at<u8>(state.first_frame, component) = frame;
}
u8 get_last_frame(Ref component)
{
  return family_live(family, component) ? at<u8>(state.last_frame, component) : 0;
}
void set_last_frame(Ref component, u8 frame)
{
  if (family_live(family, component))
    at<u8>(state.last_frame, component) = frame;
}
u8 get_current_frame(Ref component)
{
  return family_live(family, component) ? at<u8>(state.current_frame, component) : 0;
}
void set_current_frame(Ref component, u8 frame)
{
  if (!family_live(family, component))
    return;
  at<u8>(state.current_frame, component) = frame;
  at<float>(state.accumulator, component) = 0.0f;
}
float get_speed(Ref component)
{
  return family_live(family, component) ? at<float>(state.speed, component) : 0.0f;
}
void set_speed(Ref component, float speed)
{
  if (!family_live(family, component))
    return;
  if (!usable_speed(speed))
  {
    LB_WARNING("Flipbook animation %08x: a speed of %g cannot play; kept %g.", component.value, double(speed),
               double(at<float>(state.speed, component)));
    return;
  }
  at<float>(state.speed, component) = speed;
}
u8 get_flags(Ref component)
{
  return family_live(family, component) ? at<u8>(state.flags, component) : 0;
}
void set_flags(Ref component, u8 flags)
{
  if (family_live(family, component))
    at<u8>(state.flags, component) = flags;
}
u32 get_displayed_frame(Ref component)
{
  return family_live(family, component)
             ? u32(at<u8>(state.first_frame, component)) + at<u8>(state.current_frame, component)
             : 0;
}

Variant get_property(Ref component, const char* name)
{
  return family_get_property(family, component, name);
}

bool set_property(Ref component, const char* name, const Variant& value)
{
  if (family_live(family, component) && name && std::strcmp(name, "speed") == 0 &&
      value.type == ValueTypes::float_type() && !usable_speed(value.as<float>()))
  {
    LB_WARNING("Flipbook animation %08x: a speed of %g cannot play; kept %g.", component.value,
               double(value.as<float>()), double(at<float>(state.speed, component)));
    return false;
  }
  return family_set_property(family, component, name, value);
}

// ---- Per frame ----

void animate_voxel_shapes(float dt)
{
  animate_voxel_shapes(dt, Jobs::main_pool());
}

void animate_voxel_shapes(float dt, Jobs::JobPool& pool)
{
  const u32 count = family_count(family);
  if (count == 0)
    return;
  state.changes.resize(count);
  Jobs::run_parallel(pool, count,
                     [dt](glm::uvec2 range, u32, u32)
                     {
                       // Frame bytes are unpacked here, on the running thread's own heap.
                       TempArray<u8> scratch;
                       for (u32 position = range.x; position < range.y; ++position)
                         animate_at(position, dt, scratch);
                     });

  // Sizes, rebuild requests and warnings belong to the main thread.
  for (u32 position = 0; position < count; ++position)
  {
    const FrameChange& change = state.changes[position];
    switch (change.change)
    {
    case Change::none:
      break;
    case Change::missing:
      warn_missing(position, change);
      break;
    case Change::resized:
      resize_to_frame(change);
      Shapes::request_rebuild(change.shape);
      break;
    case Change::copied:
      Shapes::request_rebuild(change.shape);
      break;
    }
  }
}
} // namespace Lumbra::Core::Components::FlipbookAnimationManager
