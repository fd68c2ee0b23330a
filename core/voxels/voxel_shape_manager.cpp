// Voxel shape components: the per-slot data, the rebuild queue and its per-frame budget, the
// rebuild jobs and their finalisation, the bodies and the pose read-back and interpolation.
//
// A rebuild is prepared on the main thread, which copies everything the job reads (grid, sizes,
// flags, pivot, scale, the new body) into the job's own work record, so damage, the editor or a
// plugin may write the component's grid while the job runs. Finalisation (next update) checks
// that the component still exists with the same generation before it takes the results; the new
// body of a component destroyed meanwhile is released.
#include "core/voxels/voxel_shape_manager.h"
#include "core/finite.h"
#include "core/voxels/voxel_destruction.h"

#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/properties.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/physics/joint_manager.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/snapshot_store.h"
#include "core/voxels/voxel_mesher.h"
#include "core/voxels/voxel_shape_physics.h"
#include "core/voxels/voxel_shape_render.h"
#include "core/voxels/voxel_shape_resources.h"

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace Lumbra::Core::Voxels::VoxelShapeManager
{
namespace
{
namespace Nodes = Components::NodeManager;
namespace Entities = Components::EntityManager;
namespace Physics = VoxelShapePhysics;

// Rebuilds started per update when the vs_num_to_voxelize_per_frame setting is absent. Immediate
// and forced rebuilds do not wait for it.
constexpr u32 default_budget = 8;
// Type of the event record appended once per finalised rebuild. Its payload is the component's
// slot-form handle.
constexpr u32 voxelization_completed_event = hash_name("shape_voxelization_completed");

// Everything a rebuild job reads and writes: the job never touches the component itself.
struct Work
{
  // The slot-form handle, generation included. finalize compares it with the slot's current handle
  // to detect a destroy, or a destroy and reuse, during the job.
  Ref component;
  // Sizes at prepare time. The copied grid holds exactly voxel_count(dimensions) bytes.
  glm::u16vec3 dimensions{0};
  u8 flags = 0;
  glm::vec3 pivot{0.0f};
  glm::vec3 scale{1.0f};
  Physics::BodySettings settings;
  PhysicsBody body; // built for this rebuild; invalid with the no-physics flag
  // Set by the job when attach_shapes succeeded. If it is false, finalize releases the new body
  // and the slot is left with no body.
  bool body_has_shapes = false;
  Array<u8> grid; // the snapshot; becomes the renderer's grid copy
  // The brick masks the job derives from the grid. They are uploaded with it and then kept for the
  // renderer.
  Array<u8> bricks;
  Array<VoxelBox> boxes;
  // The coarser chunk boxes. After finalize they are what get_render_data hands to the lighting
  // gather, one record per box.
  Array<VoxelBox> chunks;
  Array<u32> indices;
  // Indices built from the chunk boxes. finalize drops them unless
  // vs_use_aabb_compounds_for_rendering is set.
  Array<u32> compound_indices;
  // Surface bounds of the new boxes. They replace the slot's bounds only if the component is still
  // alive at finalize.
  LocalBounds bounds{glm::vec3(0.0f), glm::vec3(0.0f)};
  VoxelShapeRender::PendingData gpu; // grid and brick buffers the job fills
  // Destructible shapes: the damage marks this rebuild labels with, and the regions it found.
  bool destructible = false;
  u8 fracture_type = 0;
  // Marks taken from the destruction system in prepare. After that the component starts a new,
  // unmarked set.
  Destruction::DamageState damage;
  // Regions found by the job. finalize_batch passes them to Destruction::fracture after every
  // rebuild of the batch is in place.
  Destruction::Labels labels;
};

// Per-slot data (index: the component's slot).
struct Slots
{
  // Serialised properties.
  Array<Name> shape_name;
  Array<Name> palette_name;
  Array<glm::u16vec3> custom_size;
  Array<u8> flags;
  Array<u16> body_flags;
  Array<glm::vec3> pivot;
  Array<float> linear_damping;
  Array<float> angular_damping;
  Array<float> density;
  Array<float> depenetration_factor;
  Array<u32> position_iterations;
  Array<u32> velocity_iterations;
  Array<u8> fracture_type;
  Array<u8> max_convex_subdivisions;
  // no_snapshot until read from a scene or refreshed by write_shape. init_from_resource restores
  // from it before falling back to the resource's voxels.
  Array<u64> snapshot_uuid;
  // Run-time state.
  Array<u8> collision_group;
  // The shape resource found by shape_name in init_from_resource. palette_of falls back to its
  // palette.
  Array<Ref> resource;
  // Current grid size. The grid always holds voxel_count(dimensions) bytes after size_grid or
  // crop.
  Array<glm::u16vec3> dimensions;
  // The editable voxels, one byte each, indexed by voxel_index. Writes reach the renderer and
  // physics only through the next rebuild.
  Array<Array<u8>> grid;
  // StateBits: queued, rebuild_immediately, has_surface and excluded_from_collisions, all kept in
  // one byte.
  Array<u8> state;
  // Outstanding queue entries, capped at 255. enqueue adds one per new queue entry, and finalize
  // or drop_from_queue takes one away.
  Array<u8> pending;
  // The body currently in the world. finalize releases it before installing the new rebuild's
  // body.
  Array<PhysicsBody> body;
  Array<glm::vec3> body_scale;
  // Previous and current poses from the last two physics reads. The interpolation blends between
  // them, and finalize puts the current pose on a new dynamic body.
  Array<glm::vec3> previous_position;
  Array<glm::vec3> current_position;
  Array<glm::quat> previous_rotation;
  Array<glm::quat> current_rotation;
  // Last velocities read back. finalize gives them to the replacement body, so a rebuild does not
  // stop a moving shape.
  Array<glm::vec3> linear_velocity;
  Array<glm::vec3> angular_velocity;
  Array<LocalBounds> bounds;
  // The pose interpolation last wrote to the node: its own write is no gameplay move.
  Array<glm::vec3> written_position;
  Array<glm::quat> written_rotation;
  // Rebuild results for the renderer.
  Array<Array<u8>> render_grid;
  Array<Array<u8>> bricks;
  Array<Array<VoxelBox>> boxes;
  Array<Array<VoxelBox>> chunks;
  Array<Array<u32>> indices;
  Array<Array<u32>> compound_indices;

  // Visits every per-slot array in turn. grow_slots relies on this list, so a new array left out
  // of it is never resized and indexing it by slot runs past its end.
  template <typename F> void each(F&& f)
  {
    f(shape_name), f(palette_name), f(custom_size), f(flags), f(body_flags), f(pivot), f(linear_damping);
    f(angular_damping), f(density), f(depenetration_factor), f(position_iterations), f(velocity_iterations);
    f(fracture_type), f(max_convex_subdivisions), f(snapshot_uuid), f(collision_group), f(resource);
    f(dimensions), f(grid), f(state), f(pending), f(body), f(body_scale), f(previous_position);
    f(current_position), f(previous_rotation), f(current_rotation), f(linear_velocity), f(angular_velocity);
    f(bounds), f(written_position), f(written_rotation), f(render_grid), f(bricks), f(boxes), f(chunks);
    f(indices), f(compound_indices);
  }
};

struct State
{
  bool initialized = false;
  ComponentStorage storage;
  Slots slots;
  // Slot-form handles waiting for a rebuild. Each component appears at most once, guarded by the
  // queued bit.
  Array<Ref> queue;
  // Work records of the dispatched rebuilds. Job item i rebuilds batch[i], and the array is
  // cleared after finalisation.
  Array<Work> batch;
  Jobs::JobGroup group;
  // True from dispatch until the group is waited on. update, wait_for_rebuilds and
  // rebuild_in_progress read it.
  bool jobs_running = false;
  Array<MesherScratch> scratch; // one per thread of the "Main" pool (0: the main thread)
  // Packed records: a u32 type and a u32 payload size, then the payload bytes. Records sit back to
  // back until clear_events.
  Array<u8> events;             // user event records
  u32 event_count = 0;
} state;

// ---- Slots ----

u32 slot_of(Ref component)
{
  // A dense-form handle indexes the active list, so its slot is read from the handle stored at
  // that position. Any other handle already carries its slot as its index.
  if (component.is_dense())
    return handle_at(state.storage, component.index()).index();
  return component.index();
}

// The gate for every public call. It rejects handles of other types, stale generations and any use
// before init.
bool live(Ref component)
{
  return state.initialized && component.valid() && component.type_id() == TypeIds::voxel_shape &&
         Core::is_live(state.storage, component);
}

// The slot-form handle (with generation) of a live component.
Ref slot_handle(Ref component)
{
  // Gives the handle stored for the component's position, generation included. Queue entries and
  // work records keep this form so staleness can be detected later.
  return handle_at(state.storage, dense_position(state.storage, component));
}

// Only grows, matching each array to the storage capacity. It runs at init and after every create,
// because creating may have raised the capacity.
void grow_slots()
{
  const size_t capacity = state.storage.capacity;
  state.slots.each(
      [capacity](auto& array)
      {
        if (array.size() < capacity)
          array.resize(capacity);
      });
}

// Defaults for the serialised properties. read_shape then overwrites only the members a scene
// supplies.
void reset_slot(u32 s)
{
  Slots& f = state.slots;
  f.shape_name[s] = Name();
  f.palette_name[s] = Name();
  f.custom_size[s] = glm::u16vec3(0);
  f.flags[s] = 0;
  f.body_flags[s] = 0;
  f.pivot[s] = glm::vec3(0.0f);
  f.linear_damping[s] = 0.1f;
  f.angular_damping[s] = 0.1f;
  f.density[s] = 1.0f;
  f.depenetration_factor[s] = 3.0f;
  f.position_iterations[s] = 4;
  f.velocity_iterations[s] = 1;
  f.fracture_type[s] = 0;
  f.max_convex_subdivisions[s] = 0;
  f.snapshot_uuid[s] = SnapshotStore::no_snapshot;
}

// Drops all run-time state and rebuild results. create and destroy both call it, so a reused slot
// starts with no body, grid or render data.
void clear_run_time(u32 s)
{
  Slots& f = state.slots;
  f.collision_group[s] = 0;
  f.resource[s] = invalid_ref;
  f.dimensions[s] = glm::u16vec3(0);
  f.grid[s] = Array<u8>();
  f.state[s] = 0;
  f.pending[s] = 0;
  f.body[s] = invalid_body;
  f.body_scale[s] = glm::vec3(1.0f);
  f.previous_position[s] = f.current_position[s] = f.written_position[s] = glm::vec3(0.0f);
  f.previous_rotation[s] = f.current_rotation[s] = f.written_rotation[s] = glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  f.linear_velocity[s] = f.angular_velocity[s] = glm::vec3(0.0f);
  f.bounds[s] = {glm::vec3(0.0f), glm::vec3(0.0f)};
  f.render_grid[s] = Array<u8>();
  f.bricks[s] = Array<u8>();
  f.boxes[s] = Array<VoxelBox>();
  f.chunks[s] = Array<VoxelBox>();
  f.indices[s] = Array<u32>();
  f.compound_indices[s] = Array<u32>();
}

Ref owner_of(Ref component)
{
  return field_at<Ref>(state.storage, owner_field, component);
}
Ref node_of_slot(Ref component)
{
  return Entities::get_node(owner_of(component));
}

// A palette named on the component wins. Otherwise the live resource's palette is used. Without
// either, update drops the shape from the queue instead of rebuilding it.
Ref palette_of(u32 s)
{
  const Ref named =
      state.slots.palette_name[s].valid() ? PaletteManager::find(state.slots.palette_name[s]) : invalid_ref;
  if (named.valid())
    return named;
  const Ref resource = state.slots.resource[s];
  if (resource.valid() && VoxelShapeResources::is_live(resource))
    return VoxelShapeResources::get_palette(resource);
  return invalid_ref;
}

// Clamps outside sizes to what the mesher can address.
glm::u16vec3 clamp_dimensions(glm::u16vec3 dimensions, Ref component)
{
  if (grid_fits_mesher(dimensions))
    return dimensions;
  // Clamps each axis to max_axis separately. Axes already inside the limit keep their size.
  const glm::u16vec3 clamped = glm::min(dimensions, glm::u16vec3(max_axis));
  LB_WARNING("Voxel shape %08x: grid size %u x %u x %u exceeds %u voxels per axis; clamped to %u x %u x %u.",
             component.value, dimensions.x, dimensions.y, dimensions.z, max_axis, clamped.x, clamped.y,
             clamped.z);
  return clamped;
}

// Reallocates only when the byte count changes, zero-filling the new grid. It always records the
// new dimensions and resizes the shape's render images to match.
void size_grid(Ref component, glm::u16vec3 dimensions)
{
  const u32 s = slot_of(component);
  Array<u8>& grid = state.slots.grid[s];
  const u64 bytes = voxel_count(dimensions);
  if (grid.size() != bytes)
    grid.assign(bytes, 0);
  state.slots.dimensions[s] = dimensions;
  VoxelShapeRender::size_images(slot_handle(component), dimensions);
}

// Copies the box common to both grids row by row.
void copy_common_box(const u8* from, glm::u16vec3 from_size, u8* to, glm::u16vec3 to_size)
{
  // Rows along x are contiguous, so each (y, z) row of the overlap is copied with a single memcpy
  // of common.x bytes. For example, copying a 4x4x4 grid into a 2x8x4 grid copies the 2x4x4
  // overlap.
  const glm::u16vec3 common = glm::min(from_size, to_size);
  if (!has_voxels(common))
    return;
  for (u32 z = 0; z < common.z; ++z)
    for (u32 y = 0; y < common.y; ++y)
      std::memcpy(to + voxel_index(to_size, 0, y, z), from + voxel_index(from_size, 0, y, z), common.x);
}

// ---- Rebuilds ----

void release_body(PhysicsBody& body)
{
  // The world takes the body through its release queue rather than at once. The handle is
  // invalidated either way, so a second call on the same handle does nothing.
  if (body.valid() && PhysicsWorld::is_initialized())
    PhysicsWorld::queue_body_for_release(body);
  body = invalid_body;
}

// Runs on the main thread before dispatch. Everything the job reads is copied here, and the slot's
// pose and body scale are also updated for a new body.
void prepare(Ref component, Work& work)
{
  const u32 s = slot_of(component);
  Slots& f = state.slots;
  work.component = slot_handle(component);
  work.dimensions = f.dimensions[s];
  work.flags = f.flags[s];
  work.pivot = f.pivot[s];
  // A copy, so edits to the slot's grid after this point wait for the next rebuild.
  work.grid = f.grid[s];
  const Ref node = node_of_slot(component);
  glm::vec3 position(0.0f);
  glm::quat rotation(1.0f, 0.0f, 0.0f, 0.0f);
  // Without a live node the body is made at the origin with no rotation, and the scale keeps its
  // default of 1.
  if (Nodes::is_live(node))
  {
    position = Nodes::get_world_position(node);
    rotation = Nodes::get_world_orientation(node);
    work.scale = Nodes::get_world_size(node);
  }
  Physics::BodySettings& settings = work.settings;
  settings.dynamic = (f.flags[s] & ShapeFlags::dynamic_body) != 0;
  settings.rigid_body_flags = f.body_flags[s];
  settings.linear_damping = f.linear_damping[s];
  settings.angular_damping = f.angular_damping[s];
  settings.density = f.density[s];
  settings.depenetration_velocity_factor = f.depenetration_factor[s];
  settings.position_iterations = f.position_iterations[s];
  settings.velocity_iterations = f.velocity_iterations[s];
  // A body is built only when the shape asks for physics and the world exists. Otherwise work.body
  // stays invalid and the job attaches no shapes.
  if (!(f.flags[s] & ShapeFlags::no_physics) && PhysicsWorld::is_initialized())
  {
    work.body = Physics::create_body(settings, position, rotation, node.value);
    // A dynamic shape's previous and current poses are reset to the node's pose. finalize puts
    // that pose on the new body, and interpolation starts from it without blending in an older
    // pose.
    if (settings.dynamic)
    {
      f.previous_position[s] = f.current_position[s] = position;
      f.previous_rotation[s] = f.current_rotation[s] = rotation;
    }
    f.body_scale[s] = work.scale;
  }
  // New buffers: frames drawn until the rebuild is finalised keep reading the current pair.
  work.gpu = VoxelShapeRender::create_data_buffers(work.dimensions);
  work.destructible = (f.flags[s] & ShapeFlags::destructible) != 0;
  if (work.destructible)
  {
    // The marks count for this rebuild only; after it the shape starts unmarked.
    work.fracture_type = f.fracture_type[s];
    work.damage = Destruction::take_marks(work.component, work.dimensions);
    // Fracture patterns are made here on the main thread, before any job needs them.
    if (work.fracture_type != 0 && !Destruction::patterns_ready())
      Destruction::precompute_fracture_patterns();
  }
  // Clearing queued now lets a request made while the job runs queue a second rebuild, which then
  // picks up those later edits.
  f.state[s] &= u8(~(StateBits::queued | StateBits::rebuild_immediately));
}

// The job body: only the work record and the thread's scratch.
void rebuild(Work& work, MesherScratch& scratch)
{
  // The brick masks come first, because the data buffers are filled from both the grid and the
  // masks.
  build_brick_masks(work.grid.data(), work.dimensions, work.bricks);
  VoxelShapeRender::fill_data_buffers(work.gpu, work.grid.data(), static_cast<u32>(work.grid.size()),
                                      work.bricks.data(), static_cast<u32>(work.bricks.size()));
  // Bounds, indices and physics shapes all derive from these boxes, so they must be extracted
  // before any of them.
  extract_surface_boxes(work.grid.data(), work.dimensions, scratch, work.boxes, work.chunks);
  work.bounds = surface_bounds(work.boxes.data(), work.boxes.size());
  if (!(work.flags & ShapeFlags::no_surface_indices))
  {
    build_surface_indices(work.boxes.data(), work.boxes.size(), work.dimensions, work.indices);
    build_surface_indices(work.chunks.data(), work.chunks.size(), work.dimensions, work.compound_indices);
  }
  if (work.body.valid())
    work.body_has_shapes = Physics::attach_shapes(work.body, work.settings, work.boxes.data(),
                                                  work.boxes.size(), work.pivot, work.scale);
  // Static shapes are flagged to compute_fracture_regions by the negated dynamic_body bit.
  if (work.destructible)
    Destruction::compute_fracture_regions(work.grid.data(), work.dimensions, work.damage, work.fracture_type,
                                          !(work.flags & ShapeFlags::dynamic_body), work.labels);
}

void finalize(Work& work)
{
  // A destroyed component, or one whose slot was reused with a new generation, must not receive
  // these results.
  if (!live(work.component) || slot_handle(work.component) != work.component)
  {
    // Destroyed while its job ran: nothing may keep the body or the buffers.
    release_body(work.body);
    VoxelShapeRender::discard_data_buffers(work.gpu);
    return;
  }
  const u32 s = slot_of(work.component);
  Slots& f = state.slots;
  // The old body is released whatever happens next. A rebuild that yields no usable body leaves
  // the slot with none.
  release_body(f.body[s]);
  if (work.body.valid())
  {
    if (work.body_has_shapes)
    {
      const bool dynamic = work.settings.dynamic;
      // Carries the last read pose and velocities over to the new body without waking it, so a
      // rebuilt dynamic shape keeps moving as before.
      if (dynamic)
      {
        PhysicsWorld::set_pose(work.body, f.current_position[s], f.current_rotation[s], false);
        PhysicsWorld::set_linear_velocity(work.body, f.linear_velocity[s], false);
        PhysicsWorld::set_angular_velocity(work.body, f.angular_velocity[s], false);
      }
      // The filter applies the slot's group and exclusion bit as they are now, not as they were at
      // prepare.
      Physics::apply_collision_filter(work.body, dynamic, f.collision_group[s],
                                      (f.state[s] & StateBits::excluded_from_collisions) != 0);
      PhysicsWorld::queue_body_for_adding(work.body);
      f.body[s] = work.body;
    }
    else
    {
      release_body(work.body);
    }
  }
  // Joints on this shape move to its new body (or dissolve with their voxels).
  Components::JointManager::reattach_after_rebuild(work.component);
  f.bounds[s] = work.bounds;
  // Compound indices reach the renderer only when vs_use_aabb_compounds_for_rendering is true.
  if (!get_setting_or<bool>(LB_NAME("vs_use_aabb_compounds_for_rendering"), false))
    work.compound_indices.clear();
  // has_surface follows whether the new rebuild produced surface indices.
  if (work.indices.empty())
    f.state[s] &= u8(~StateBits::has_surface);
  else
    f.state[s] |= StateBits::has_surface;
  // The vectors are moved, not copied. The slot now owns the job's results and the work record is
  // left empty.
  f.render_grid[s] = std::move(work.grid);
  f.bricks[s] = std::move(work.bricks);
  f.boxes[s] = std::move(work.boxes);
  f.chunks[s] = std::move(work.chunks);
  f.indices[s] = std::move(work.indices);
  f.compound_indices[s] = std::move(work.compound_indices);
  VoxelShapeRender::finalize(work.component, owner_of(work.component), work.dimensions, work.gpu,
                             f.indices[s], f.compound_indices[s]);
  // One queue entry has been served. Another request made during the job keeps the count above
  // zero.
  if (f.pending[s])
    --f.pending[s];
  // The payload is the raw bytes of the slot-form handle, so readers get the component together
  // with its generation.
  append_event(voxelization_completed_event, &work.component, sizeof(work.component));
}

void finalize_batch()
{
  // Sorting by slot index makes the finalisation order, and so the event order, independent of job
  // scheduling.
  std::sort(state.batch.begin(), state.batch.end(),
            [](const Work& a, const Work& b) { return a.component.index() < b.component.index(); });
  for (Work& work : state.batch)
    finalize(work);
  // Fragments are new components: made once every rebuild of the batch is in place.
  for (Work& work : state.batch)
    if (work.destructible)
      Destruction::fracture(work.component, work.labels);
  state.batch.clear();
}

// Used when a queued shape cannot be rebuilt. It clears both queue bits and gives back its pending
// count.
void drop_from_queue(u32 s)
{
  state.slots.state[s] &= u8(~(StateBits::queued | StateBits::rebuild_immediately));
  if (state.slots.pending[s])
    --state.slots.pending[s];
}

// A repeat request only updates the immediate bit, and the last request decides it. For example, a
// normal request followed by an immediate one before update leaves one entry marked immediate and
// pending at 1.
void enqueue(Ref component, bool immediate)
{
  const u32 s = slot_of(component);
  u8& bits = state.slots.state[s];
  if (immediate)
    bits |= StateBits::rebuild_immediately;
  else
    bits &= u8(~StateBits::rebuild_immediately);
  if (bits & StateBits::queued)
    return;
  bits |= StateBits::queued;
  if (state.slots.pending[s] < 255)
    ++state.slots.pending[s];
  state.queue.push_back(slot_handle(component));
}

// ---- Serialisation ----

template <typename T>
void read_unsigned(const JsonValue& properties, const char* member, T& value, u32 limit, Ref component)
{
  // An absent or mistyped member leaves the value unchanged. For the u32 members the limit is
  // 0xFFFFFFFF, so every value read is kept.
  u32 read = 0;
  if (!read_property(properties, member, ValueTypes::uint_type(), &read))
    return;
  if (read > limit)
  {
    LB_WARNING("Voxel shape %08x: \"%s\" of %u is out of range (at most %u); kept %u.", component.value,
               member, read, limit, u32(value));
    return;
  }
  value = static_cast<T>(read);
}

void read_float(const JsonValue& properties, const char* member, float& value, Ref component)
{
  // Infinities and NaN are refused with a warning. Any finite value, negative included, is stored.
  float read = 0.0f;
  if (!read_property(properties, member, ValueTypes::float_type(), &read))
    return;
  if (!std::isfinite(read))
  {
    LB_WARNING("Voxel shape %08x: \"%s\" is not a finite number; kept %g.", component.value, member,
               double(value));
    return;
  }
  value = read;
}

void write_shape(Ref component, JsonValue& properties, JsonAllocator& allocator,
                 const SerializeOptions& options)
{
  if (!live(component))
    return;
  using namespace ValueTypes;
  const u32 s = slot_of(component);
  Slots& f = state.slots;
  // The uuid of the owning entity is written only when the options ask for it.
  if (options.uuids)
    write_uuid(properties, allocator, Entities::get_uuid(owner_of(component)));

  // The snapshot must describe the voxels as they are now, before its uuid is written.
  SnapshotStore::Subject subject;
  subject.voxels = f.grid[s].data();
  subject.dimensions = f.dimensions[s];
  const Ref resource = VoxelShapeResources::find(f.shape_name[s]);
  subject.has_resource = resource.valid();
  if (resource.valid())
  {
    subject.resource_hash = VoxelShapeResources::get_content_hash(resource);
    const Array<u8>& blob = VoxelShapeResources::get_compressed_grid(resource);
    subject.resource_blob = blob.data();
    subject.resource_blob_size = blob.size();
  }
  subject.custom_size = f.custom_size[s];
  subject.node_uuid = Nodes::get_uuid(node_of_slot(component));
  subject.snapshot_uuid = f.snapshot_uuid[s];
  f.snapshot_uuid[s] = SnapshotStore::refresh(subject);

  write_property(properties, allocator, "voxelShapeName", name_type(), &f.shape_name[s], true);
  write_property(properties, allocator, "paletteName", name_type(), &f.palette_name[s], true);
  const glm::uvec3 custom(f.custom_size[s]);
  write_property(properties, allocator, "customSize", uvec3(), &custom, true);
  const u32 flags = f.flags[s];
  write_property(properties, allocator, "voxelShapeFlags", uint_type(), &flags, true);
  const u32 body_flags = f.body_flags[s];
  write_property(properties, allocator, "rigidBodyFlags", uint_type(), &body_flags, true);
  write_property(properties, allocator, "pivot", vec3(), &f.pivot[s], true);
  write_property(properties, allocator, "linearDamping", float_type(), &f.linear_damping[s], true);
  write_property(properties, allocator, "angularDamping", float_type(), &f.angular_damping[s], true);
  write_property(properties, allocator, "density", float_type(), &f.density[s], true);
  write_property(properties, allocator, "depenetrationVelocityFactor", float_type(),
                 &f.depenetration_factor[s], true);
  write_property(properties, allocator, "numPositionIterations", uint_type(), &f.position_iterations[s],
                 true);
  write_property(properties, allocator, "numVelocityIterations", uint_type(), &f.velocity_iterations[s],
                 true);
  const u32 fracture = f.fracture_type[s];
  write_property(properties, allocator, "fractureType", uint_type(), &fracture, true);
  const u32 subdivisions = f.max_convex_subdivisions[s];
  write_property(properties, allocator, "maxNumConvexSubdivisions", uint_type(), &subdivisions, true);
  // The uuid is written as an object with a "value" member. read_shape accepts that form or a bare
  // number.
  JsonValue snapshot(rapidjson::kObjectType);
  snapshot.AddMember("value", JsonValue(static_cast<uint64_t>(f.snapshot_uuid[s])), allocator);
  properties.AddMember("snapshotUuid", snapshot, allocator);
}

void read_shape(Ref component, const JsonValue& properties, const SerializeOptions&)
{
  if (!live(component) || !properties.IsObject())
    return;
  using namespace ValueTypes;
  const u32 s = slot_of(component);
  Slots& f = state.slots;
  read_property(properties, "voxelShapeName", name_type(), &f.shape_name[s]);
  read_property(properties, "paletteName", name_type(), &f.palette_name[s]);
  // Starts from the current size, so a missing member and an out-of-range one (any axis above
  // 0xFFFF) both keep it.
  glm::uvec3 custom(f.custom_size[s]);
  if (read_property(properties, "customSize", uvec3(), &custom))
  {
    if (glm::any(glm::greaterThan(custom, glm::uvec3(0xFFFF))))
      LB_WARNING("Voxel shape %08x: \"customSize\" %u x %u x %u is out of range; kept the previous size.",
                 component.value, custom.x, custom.y, custom.z);
    else
      f.custom_size[s] = glm::u16vec3(custom);
  }
  read_unsigned(properties, "voxelShapeFlags", f.flags[s], 0xFF, component);
  read_unsigned(properties, "rigidBodyFlags", f.body_flags[s], 0xFFFF, component);
  glm::vec3 pivot(0.0f);
  if (read_property(properties, "pivot", vec3(), &pivot))
  {
    if (all_finite(pivot))
      f.pivot[s] = pivot;
    else
      LB_WARNING("Voxel shape %08x: \"pivot\" is not finite; kept the previous pivot.", component.value);
  }
  read_float(properties, "linearDamping", f.linear_damping[s], component);
  read_float(properties, "angularDamping", f.angular_damping[s], component);
  read_float(properties, "density", f.density[s], component);
  read_float(properties, "depenetrationVelocityFactor", f.depenetration_factor[s], component);
  read_unsigned(properties, "numPositionIterations", f.position_iterations[s], 0xFFFFFFFFu, component);
  read_unsigned(properties, "numVelocityIterations", f.velocity_iterations[s], 0xFFFFFFFFu, component);
  read_unsigned(properties, "fractureType", f.fracture_type[s], 0xFF, component);
  read_unsigned(properties, "maxNumConvexSubdivisions", f.max_convex_subdivisions[s], 0xFF, component);
  // A snapshotUuid that is neither a u64 nor an object holding one is ignored.
  const auto found = properties.FindMember("snapshotUuid");
  if (found != properties.MemberEnd())
  {
    const JsonValue* value = &found->value;
    if (value->IsObject() && value->HasMember("value"))
      value = &(*value)["value"];
    if (value->IsUint64())
      f.snapshot_uuid[s] = value->GetUint64();
  }
}

// ---- Operations table ----

u32 num_active_operation()
{
  // Zero before init, so callers that loop over components do nothing before the manager exists.
  return state.initialized ? active_count(state.storage) : 0;
}
u32 capacity_operation()
{
  return state.storage.capacity;
}
u8 type_id_operation()
{
  return TypeIds::voxel_shape;
}
void reset_operation(Ref component)
{
  if (live(component))
    reset_slot(slot_of(component));
}
void load_resources_operation(const Ref* components, u32 count)
{
  init_from_resource(components, count);
}
void release_resources_operation(const Ref* components, u32 count)
{
  // Only the bodies are released. The grids and render data stay until the component is destroyed.
  for (u32 i = 0; i < count; ++i)
    if (live(components[i]))
      release_body(state.slots.body[slot_of(components[i])]);
}

// Lets the physics world map a component handle to its body. It returns false for dead components
// and true with a possibly invalid body otherwise.
bool resolve_body(Ref component, PhysicsBody* body)
{
  if (!live(component))
    return false;
  *body = state.slots.body[slot_of(component)];
  return true;
}

float clamp_to_unit(float value)
{
  // NaN and infinities give 0. Finite values are clamped to 0..1, so 1.3 gives 1.
  return std::isfinite(value) ? std::clamp(value, 0.0f, 1.0f) : 0.0f;
}

// Truncation toward zero with an explicit answer for values no 32-bit integer holds.
i32 truncate_to_i32(float value)
{
  // 2147483648.0f is exactly 2^31, so every value in range truncates without overflow. For
  // example, -3.7 gives -3, and 3e9 or NaN gives INT32_MIN.
  if (!std::isfinite(value) || value >= 2147483648.0f || value < -2147483648.0f)
    return INT32_MIN;
  return static_cast<i32>(value);
}
} // namespace

// ---- Lifecycle ----

namespace
{
// The node bounds' share of a voxel shape: its grid's box in the node's space, voxel cells being
// unit cubes centred on their coordinates.
bool grid_box_of(Ref entity, Nodes::Bounds& box)
{
  const Ref component = get_component(entity);
  const glm::u16vec3 dimensions = get_dimensions(component);
  if (!live(component) || dimensions.x == 0 || dimensions.y == 0 || dimensions.z == 0)
    return false;
  const glm::vec3 pivot = get_pivot(component);
  // For example, 4 voxels per axis with pivot 2 span -2.5 to 1.5.
  box = {glm::vec3(-0.5f) - pivot, glm::vec3(dimensions) - 0.5f - pivot};
  return true;
}
} // namespace

void init()
{
  // A second init returns at once, so handles already issued stay valid.
  if (state.initialized)
  {
    LB_WARNING("The Voxel Shape Component Manager is already initialized; keeping its components.");
    return;
  }
  LB_INFO("Initializing Voxel Shape Component Manager...");
  init_storage(state.storage, LB_NAME("VoxelShape"), TypeIds::voxel_shape, true);
  state.initialized = true;
  grow_slots();
  state.group.minimum_items_per_batch = 1;
  state.group.batches_per_thread = 4;
  // Runs on worker threads. Each item rebuilds one work record using the scratch of the thread
  // running it.
  state.group.function = [](glm::uvec2 range, u32 thread_index, u32)
  {
    // update sizes scratch to worker count + 1 before dispatch. The clamp still keeps any
    // unexpected index on the last entry.
    MesherScratch& scratch = state.scratch[std::min<size_t>(thread_index, state.scratch.size() - 1)];
    for (u32 i = range.x; i < range.y; ++i)
      rebuild(state.batch[i], scratch);
  };

  ComponentOperations operations;
  operations.create = &create;
  operations.destroy = &destroy;
  operations.load_resources = &load_resources_operation;
  operations.release_resources = &release_resources_operation;
  operations.get_num_active = &num_active_operation;
  operations.get_capacity = &capacity_operation;
  operations.reset = &reset_operation;
  operations.get_type_id = &type_id_operation;
  operations.get_component = &get_component;
  operations.get_property = &get_property;
  operations.set_property = &set_property;
  operations.list_properties = &list_properties;
  register_component_type(LB_NAME("VoxelShape"), operations, ComponentSerializer{&write_shape, &read_shape});
  Nodes::add_bounds_provider(&grid_box_of);
  PhysicsWorld::set_component_body_resolver(&resolve_body);
  // Node move events reach pass_node_moves from here on, so bodies follow gameplay moves of their
  // nodes.
  Nodes::set_event_handler(&pass_node_moves);
  VoxelShapeRender::init();
}

void shutdown()
{
  if (!state.initialized)
    return;
  // Jobs must end before the batch, the bodies and the storage go away. wait_for_rebuilds also
  // finalises what they produced.
  wait_for_rebuilds();
  for (Work& work : state.batch)
  {
    release_body(work.body);
    VoxelShapeRender::discard_data_buffers(work.gpu);
  }
  state.batch.clear();
  VoxelShapeRender::shutdown();
  // Each active component's body goes back to the world's release queue before the storage is
  // freed.
  for (u32 i = 0; i < active_count(state.storage); ++i)
    release_body(state.slots.body[handle_at(state.storage, i).index()]);
  unregister_component_type(LB_NAME("VoxelShape"));
  Nodes::remove_bounds_provider(&grid_box_of);
  PhysicsWorld::set_component_body_resolver(nullptr);
  Nodes::set_event_handler(nullptr);
  // The storage block is freed and every per-slot array dropped, so a later init starts empty.
  Memory::free(Memory::main_heap(), state.storage.block);
  state.storage = ComponentStorage{};
  state.slots = Slots{};
  state.queue.clear();
  state.scratch.clear();
  state.events.clear();
  state.initialized = false;
}

Ref create(Ref owner_entity)
{
  if (!state.initialized)
  {
    LB_WARNING("The Voxel Shape Component Manager is not initialized; no component created.");
    return invalid_ref;
  }
  const Ref component = create_object(state.storage, owner_entity);
  if (!component.valid())
    return invalid_ref;
  // Growing comes after create_object, because the new slot may lie beyond the arrays' current
  // size.
  grow_slots();
  const u32 s = component.index();
  // Both groups are reset, so nothing of a previous component in the same slot survives.
  reset_slot(s);
  clear_run_time(s);
  return component;
}

void destroy(Ref component)
{
  if (!live(component))
    return;
  const u32 s = slot_of(component);
  release_body(state.slots.body[s]);
  // The renderer releases its resources before the slot's run-time state is cleared and the
  // storage entry destroyed.
  VoxelShapeRender::release(slot_handle(component));
  clear_run_time(s);
  destroy_object(state.storage, component);
}

bool is_live(Ref component)
{
  return live(component);
}
u8 get_type_id()
{
  return TypeIds::voxel_shape;
}

// ---- Read access ----

u32 get_num_active()
{
  return num_active_operation();
}
u32 get_capacity()
{
  return state.storage.capacity;
}
Ref get_component_at(u32 position)
{
  // Positions index the active list, 0 up to get_num_active() - 1. Any other position gives
  // invalid_ref.
  return state.initialized && position < active_count(state.storage) ? handle_at(state.storage, position)
                                                                     : invalid_ref;
}
Ref get_component(Ref entity)
{
  return state.initialized ? component_of(state.storage, entity) : invalid_ref;
}
Ref get_component_of_node(Ref node)
{
  return Nodes::is_live(node) ? get_component(Nodes::get_entity(node)) : invalid_ref;
}
Ref get_entity(Ref component)
{
  return live(component) ? owner_of(component) : invalid_ref;
}
Ref get_node(Ref component)
{
  return live(component) ? node_of_slot(component) : invalid_ref;
}
u8 get_flags(Ref component)
{
  return live(component) ? state.slots.flags[slot_of(component)] : 0;
}
u16 get_rigid_body_flags(Ref component)
{
  return live(component) ? state.slots.body_flags[slot_of(component)] : 0;
}
u8 get_state(Ref component)
{
  return live(component) ? state.slots.state[slot_of(component)] : 0;
}
u8 get_collision_group(Ref component)
{
  return live(component) ? state.slots.collision_group[slot_of(component)] : 0;
}
glm::u16vec3 get_dimensions(Ref component)
{
  return live(component) ? state.slots.dimensions[slot_of(component)] : glm::u16vec3(0);
}
const u8* get_grid(Ref component)
{
  if (!live(component))
    return nullptr;
  const Array<u8>& grid = state.slots.grid[slot_of(component)];
  // An empty grid gives null, so callers cannot read from a zero-sized array.
  return grid.empty() ? nullptr : grid.data();
}
glm::vec3 get_pivot(Ref component)
{
  return live(component) ? state.slots.pivot[slot_of(component)] : glm::vec3(0.0f);
}
LocalBounds get_local_bounds(Ref component)
{
  return live(component) ? state.slots.bounds[slot_of(component)]
                         : LocalBounds{glm::vec3(0.0f), glm::vec3(0.0f)};
}
Ref get_resource(Ref component)
{
  return live(component) ? state.slots.resource[slot_of(component)] : invalid_ref;
}
u8 get_pending_rebuilds(Ref component)
{
  return live(component) ? state.slots.pending[slot_of(component)] : 0;
}

// ---- Properties ----

Name get_voxel_shape_name(Ref component)
{
  return live(component) ? state.slots.shape_name[slot_of(component)] : Name();
}
void set_voxel_shape_name(Ref component, Name name)
{
  if (live(component))
    state.slots.shape_name[slot_of(component)] = name;
}
Name get_palette_name(Ref component)
{
  return live(component) ? state.slots.palette_name[slot_of(component)] : Name();
}
void set_palette_name(Ref component, Name name)
{
  if (live(component))
    state.slots.palette_name[slot_of(component)] = name;
}
glm::u16vec3 get_custom_size(Ref component)
{
  return live(component) ? state.slots.custom_size[slot_of(component)] : glm::u16vec3(0);
}
void set_custom_size(Ref component, glm::u16vec3 size)
{
  if (live(component))
    state.slots.custom_size[slot_of(component)] = size;
}
void set_flags(Ref component, u8 flags)
{
  if (live(component))
    state.slots.flags[slot_of(component)] = flags;
}
void set_rigid_body_flags(Ref component, u16 flags)
{
  if (live(component))
    state.slots.body_flags[slot_of(component)] = flags;
}
void set_collision_group(Ref component, u8 group)
{
  if (live(component))
    state.slots.collision_group[slot_of(component)] = group;
}
void set_pivot(Ref component, const glm::vec3& pivot)
{
  // A pivot with any non-finite axis is ignored.
  if (live(component) && all_finite(pivot))
    state.slots.pivot[slot_of(component)] = pivot;
}
float get_density(Ref component)
{
  return live(component) ? state.slots.density[slot_of(component)] : 0.0f;
}
void set_density(Ref component, float density)
{
  // Only finite values above zero are stored.
  if (live(component) && std::isfinite(density) && density > 0.0f)
    state.slots.density[slot_of(component)] = density;
}
u64 get_snapshot_uuid(Ref component)
{
  return live(component) ? state.slots.snapshot_uuid[slot_of(component)] : SnapshotStore::no_snapshot;
}
void set_snapshot_uuid(Ref component, u64 uuid)
{
  if (live(component))
    state.slots.snapshot_uuid[slot_of(component)] = uuid;
}
// Fills the damping, density, iteration and fracture members. Everything else keeps the
// BodySettings defaults, as does the whole result for a dead component.
BodySettings get_body_settings(Ref component)
{
  BodySettings settings;
  if (!live(component))
    return settings;
  const Slots& f = state.slots;
  const u32 s = slot_of(component);
  settings.linear_damping = f.linear_damping[s];
  settings.angular_damping = f.angular_damping[s];
  settings.density = f.density[s];
  settings.depenetration_velocity_factor = f.depenetration_factor[s];
  settings.position_iterations = f.position_iterations[s];
  settings.velocity_iterations = f.velocity_iterations[s];
  settings.fracture_type = f.fracture_type[s];
  settings.max_convex_subdivisions = f.max_convex_subdivisions[s];
  return settings;
}

void set_body_settings(Ref component, const BodySettings& settings)
{
  if (!live(component))
    return;
  Slots& f = state.slots;
  const u32 s = slot_of(component);
  // Non-finite or negative values would poison the body; such a member keeps its value.
  const auto usable = [](float value) { return std::isfinite(value) && value >= 0.0f; };
  if (usable(settings.linear_damping))
    f.linear_damping[s] = settings.linear_damping;
  if (usable(settings.angular_damping))
    f.angular_damping[s] = settings.angular_damping;
  // Density must also be above zero. Zero passes usable but is refused here.
  if (usable(settings.density) && settings.density > 0.0f)
    f.density[s] = settings.density;
  if (usable(settings.depenetration_velocity_factor))
    f.depenetration_factor[s] = settings.depenetration_velocity_factor;
  // The counts are stored as given, with no check.
  f.position_iterations[s] = settings.position_iterations;
  f.velocity_iterations[s] = settings.velocity_iterations;
  f.fracture_type[s] = settings.fracture_type;
  f.max_convex_subdivisions[s] = settings.max_convex_subdivisions;
}

void set_excluded_from_collisions(Ref component, bool excluded)
{
  if (!live(component))
    return;
  u8& bits = state.slots.state[slot_of(component)];
  bits = excluded ? u8(bits | StateBits::excluded_from_collisions)
                  : u8(bits & ~StateBits::excluded_from_collisions);
}

// ---- Grids and rebuilds ----

void init_from_resource(const Ref* components, u32 count)
{
  // Sizes, fills and queues each listed shape. Handles that are not live are skipped.
  for (u32 i = 0; i < count; ++i)
  {
    const Ref component = components[i];
    if (!live(component))
      continue;
    const u32 s = slot_of(component);
    Slots& f = state.slots;
    f.bounds[s] = {glm::vec3(0.0f), glm::vec3(0.0f)};
    const Ref resource = VoxelShapeResources::find(f.shape_name[s]);
    f.resource[s] = resource;
    const glm::u16vec3 resource_size =
        resource.valid() ? VoxelShapeResources::get_dimensions(resource) : glm::u16vec3(0);
    // A custom size wins over the resource's size. With neither, the grid keeps its current
    // dimensions.
    if (has_voxels(f.custom_size[s]))
      size_grid(component, clamp_dimensions(f.custom_size[s], component));
    else if (resource.valid())
      size_grid(component, clamp_dimensions(resource_size, component));

    const glm::u16vec3 dimensions = f.dimensions[s];
    // A stored snapshot overrides the resource's voxels, but only if the grid has voxels and the
    // restore succeeds.
    const bool restored = f.snapshot_uuid[s] != SnapshotStore::no_snapshot && has_voxels(dimensions) &&
                          SnapshotStore::restore(f.snapshot_uuid[s], f.grid[s].data(), dimensions);
    if (!restored && !(f.flags[s] & ShapeFlags::start_empty) && resource.valid() && has_voxels(dimensions))
    {
      Array<u8> source;
      // The decompressed grid must match the resource size, or the grid stays zero-filled. When
      // the sizes match, the overlap is copied, so a larger custom size keeps zeros outside the
      // resource's box.
      if (VoxelShapeResources::decompress_grid(resource, source) &&
          source.size() == voxel_count(resource_size))
        copy_common_box(source.data(), resource_size, f.grid[s].data(), dimensions);
    }
    if (has_voxels(dimensions))
      f.bounds[s] = local_bounds(dimensions);
    // Every live shape is queued, even an empty one. update drops shapes that have no voxels or no
    // palette.
    request_rebuild(component);
  }
}

// Writes through this pointer take effect only after request_rebuild. It returns null while the
// grid has no bytes.
u8* get_grid_for_writing(Ref component)
{
  if (!live(component))
    return nullptr;
  Array<u8>& grid = state.slots.grid[slot_of(component)];
  return grid.empty() ? nullptr : grid.data();
}

void resize_grid(Ref component, glm::u16vec3 dimensions)
{
  if (live(component))
    size_grid(component, clamp_dimensions(dimensions, component));
}

void request_rebuild(Ref component)
{
  if (live(component))
    enqueue(component, false);
}

void request_immediate_rebuild(Ref component)
{
  if (live(component))
    enqueue(component, true);
}

// Finishes the previous batch before starting a new one. It returns false only before init, or
// while jobs still run and force is not set.
bool update(bool force)
{
  if (!state.initialized)
    return false;
  if (state.jobs_running)
  {
    if (!force && !Jobs::is_done(state.group))
      return false;
    Jobs::wait(Jobs::main_pool(), state.group);
    state.jobs_running = false;
  }
  finalize_batch();

  // Without the setting (a process that registered no defaults) the default budget applies, so
  // shapes still get meshed.
  const u32 budget = get_setting_or<u32>(LB_NAME("vs_num_to_voxelize_per_frame"), default_budget);
  Array<Ref> waiting;
  Array<Ref> taken;
  for (Ref component : state.queue)
  {
    // Entries made stale by a destroy, or by reuse of the slot with a new generation, are skipped
    // and leave the queue.
    if (!live(component) || slot_handle(component) != component)
      continue;
    const u32 s = slot_of(component);
    if (!has_voxels(state.slots.dimensions[s]) || !palette_of(s).valid())
    {
      drop_from_queue(s);
      continue;
    }
    // Immediate entries bypass the budget but still count toward it. With a budget of 8, one
    // immediate entry followed by 10 normal ones takes the immediate entry and 7 normal ones,
    // leaving 3 waiting.
    if (force || (state.slots.state[s] & StateBits::rebuild_immediately) || taken.size() < budget)
      taken.push_back(component);
    else
      waiting.push_back(component);
  }
  // The queue becomes only the entries left waiting. Stale, dropped and taken entries all leave
  // it.
  state.queue = std::move(waiting);
  if (taken.empty())
    return true;

  state.batch.resize(taken.size());
  for (size_t i = 0; i < taken.size(); ++i)
    prepare(taken[i], state.batch[i]);
  // One scratch per worker, plus one for the main thread, which may run items while waiting.
  const u32 threads = Jobs::worker_count(Jobs::main_pool()) + 1;
  if (state.scratch.size() < threads)
    state.scratch.resize(threads);
  state.group.item_count = static_cast<u32>(state.batch.size());
  state.jobs_running = true;
  Jobs::dispatch(Jobs::main_pool(), state.group);
  // A forced update finishes the rebuilds within the same call, so the results are in the slots
  // when it returns.
  if (force)
  {
    Jobs::wait(Jobs::main_pool(), state.group);
    state.jobs_running = false;
    finalize_batch();
  }
  return true;
}

bool rebuild_in_progress()
{
  // Dispatched jobs that have already finished still count as running until a later update or wait
  // finalises them. This check returns false for them.
  return state.jobs_running && !Jobs::is_done(state.group);
}

void wait_for_rebuilds()
{
  if (!state.jobs_running)
    return;
  Jobs::wait(Jobs::main_pool(), state.group);
  state.jobs_running = false;
  finalize_batch();
}

RenderData get_render_data(Ref component)
{
  if (!live(component))
    return {};
  const u32 s = slot_of(component);
  const Slots& f = state.slots;
  // Pointers into the slot arrays. Each later finalisation moves new results into the same arrays.
  return {&f.render_grid[s], &f.bricks[s], &f.indices[s], &f.compound_indices[s], &f.boxes[s], &f.chunks[s]};
}

// ---- Physics ----

void update_from_physics_results()
{
  if (!state.initialized || !PhysicsWorld::is_initialized())
    return;
  Array<PhysicsBody> bodies;
  Array<u32> slots;
  // Collects the dynamic bodies so that all their states are read with a single call.
  for (u32 i = 0; i < active_count(state.storage); ++i)
  {
    const u32 s = handle_at(state.storage, i).index();
    const PhysicsBody body = state.slots.body[s];
    if (body.valid() && PhysicsWorld::is_dynamic(body))
    {
      bodies.push_back(body);
      slots.push_back(s);
    }
  }
  if (bodies.empty())
    return;
  Array<PhysicsWorld::BodyState> states(bodies.size());
  PhysicsWorld::read_body_states(bodies.data(), static_cast<u32>(bodies.size()), states.data());
  Slots& f = state.slots;
  for (size_t i = 0; i < bodies.size(); ++i)
  {
    // An invalid state leaves that slot's poses and velocities untouched, so both interpolation
    // endpoints stay where they were.
    if (!states[i].valid)
      continue;
    const u32 s = slots[i];
    // Shifts current into previous before storing the new read, so interpolation always blends the
    // last two reads.
    f.previous_position[s] = f.current_position[s];
    f.previous_rotation[s] = f.current_rotation[s];
    f.current_position[s] = states[i].position;
    f.current_rotation[s] = states[i].rotation;
    f.linear_velocity[s] = states[i].linear_velocity;
    f.angular_velocity[s] = states[i].angular_velocity;
  }
}

void interpolate_physics_transforms()
{
  if (!state.initialized || !PhysicsWorld::is_initialized())
    return;
  // The factor is clamped to 0..1, and 0 when it is not finite, so the result never leaves the
  // segment between the two poses.
  const float alpha = clamp_to_unit(PhysicsWorld::interpolation_factor());
  Slots& f = state.slots;
  for (u32 i = 0; i < active_count(state.storage); ++i)
  {
    const Ref component = handle_at(state.storage, i);
    const u32 s = component.index();
    const PhysicsBody body = f.body[s];
    if (!body.valid() || !PhysicsWorld::is_dynamic(body) || !PhysicsWorld::is_in_scene(body))
      continue;
    const Ref node = node_of_slot(component);
    if (!Nodes::is_live(node))
      continue;
    const glm::vec3 position = glm::mix(f.previous_position[s], f.current_position[s], alpha);
    glm::quat from = f.previous_rotation[s];
    const glm::quat to = f.current_rotation[s];
    float cosine = glm::dot(from, to);
    // q and -q give the same rotation. Flipping one takes the shorter arc and keeps the cosine
    // non-negative.
    if (cosine < 0.0f)
    {
      from = -from;
      cosine = -cosine;
    }
    glm::quat rotation;
    // For nearly equal rotations the sine used below tends to 0, so a normalised linear blend is
    // used instead.
    if (cosine > 0.9999999f)
    {
      rotation = glm::normalize(
          glm::quat((1.0f - alpha) * from.w + alpha * to.w, (1.0f - alpha) * from.x + alpha * to.x,
                    (1.0f - alpha) * from.y + alpha * to.y, (1.0f - alpha) * from.z + alpha * to.z));
    }
    else
    {
      // A spherical blend with weights sin((1-t)θ)/sinθ and sin(tθ)/sinθ. At alpha 0.5 both
      // weights are equal.
      const float angle = std::acos(std::min(cosine, 1.0f));
      const float sine = std::sin(angle);
      const float a = std::sin((1.0f - alpha) * angle) / sine;
      const float b = std::sin(alpha * angle) / sine;
      rotation = glm::quat(a * from.w + b * to.w, a * from.x + b * to.x, a * from.y + b * to.y,
                           a * from.z + b * to.z);
    }
    Nodes::set_world_position(node, position);
    Nodes::set_world_orientation(node, rotation);
    // Recorded so that pass_node_moves can recognise the node events caused by this write.
    f.written_position[s] = position;
    f.written_rotation[s] = rotation;
  }
}

void node_moved(Ref component)
{
  if (!live(component) || !PhysicsWorld::is_initialized())
    return;
  const u32 s = slot_of(component);
  const PhysicsBody body = state.slots.body[s];
  const Ref node = node_of_slot(component);
  if (!body.valid() || !Nodes::is_live(node))
    return;
  // Moves the body to the node's current world pose, whether or not the body is dynamic.
  Physics::place_body(body, Nodes::get_world_position(node), Nodes::get_world_orientation(node));
}

void pass_node_moves(const Nodes::NodeEvent* events, u32 count)
{
  if (!state.initialized)
    return;
  for (u32 i = 0; i < count; ++i)
  {
    if (events[i].type != Nodes::node_moved_event || !Nodes::is_live(events[i].node))
      continue;
    const Ref component = get_component_of_node(events[i].node);
    if (!live(component))
      continue;
    const u32 s = slot_of(component);
    const PhysicsBody body = state.slots.body[s];
    // A simulated body whose node only took the pose the interpolation wrote did not move.
    if (body.valid() && PhysicsWorld::is_dynamic(body) && !PhysicsWorld::is_kinematic(body))
    {
      const Ref node = events[i].node;
      // A move counts as the interpolation's own write if the position lies within 1e-5 and the
      // rotations agree up to sign, |dot| > 1 - 1e-6. Kinematic and static bodies skip this test
      // and are always placed.
      const bool own_write =
          glm::length(Nodes::get_world_position(node) - state.slots.written_position[s]) < 1e-5f &&
          std::abs(glm::dot(Nodes::get_world_orientation(node), state.slots.written_rotation[s])) >
              1.0f - 1e-6f;
      if (own_write)
        continue;
    }
    node_moved(component);
  }
}

u64 get_body(Ref component)
{
  return get_physics_body(component).value;
}
PhysicsBody get_physics_body(Ref component)
{
  return live(component) ? state.slots.body[slot_of(component)] : invalid_body;
}
glm::vec3 get_linear_velocity(Ref component)
{
  return live(component) ? state.slots.linear_velocity[slot_of(component)] : glm::vec3(0.0f);
}
glm::vec3 get_angular_velocity(Ref component)
{
  return live(component) ? state.slots.angular_velocity[slot_of(component)] : glm::vec3(0.0f);
}
void set_linear_velocity(Ref component, const glm::vec3& velocity, bool wake)
{
  if (!live(component))
    return;
  const PhysicsBody body = state.slots.body[slot_of(component)];
  if (body.valid() && PhysicsWorld::is_dynamic(body))
    PhysicsWorld::set_linear_velocity(body, velocity, wake);
}
void set_angular_velocity(Ref component, const glm::vec3& velocity, bool wake)
{
  if (!live(component))
    return;
  const PhysicsBody body = state.slots.body[slot_of(component)];
  if (body.valid() && PhysicsWorld::is_dynamic(body))
    PhysicsWorld::set_angular_velocity(body, velocity, wake);
}

// ---- Plugin-facing helpers ----

glm::vec3 world_to_grid(Ref component, const glm::vec3& world_position)
{
  if (!live(component))
    return glm::vec3(0.0f);
  const Ref node = node_of_slot(component);
  if (!Nodes::is_live(node))
    return world_position + state.slots.pivot[slot_of(component)];
  const glm::vec3 size = Nodes::get_world_size(node);
  // A zero scale axis has no grid extent: the point maps onto the pivot there.
  const glm::vec3 divisor = glm::mix(size, glm::vec3(1.0f), glm::equal(size, glm::vec3(0.0f)));
  const glm::vec3 local =
      glm::inverse(Nodes::get_world_orientation(node)) * (world_position - Nodes::get_world_position(node));
  return glm::mix(local / divisor, glm::vec3(0.0f), glm::equal(size, glm::vec3(0.0f))) +
         state.slots.pivot[slot_of(component)];
}

glm::ivec3 world_to_grid_integer(Ref component, const glm::vec3& world_position)
{
  const glm::vec3 grid = world_to_grid(component, world_position);
  // Truncates toward zero rather than flooring, so grid -0.5 gives voxel 0. Out-of-range axes give
  // INT32_MIN.
  return {truncate_to_i32(grid.x), truncate_to_i32(grid.y), truncate_to_i32(grid.z)};
}

glm::vec3 grid_to_world(Ref component, const glm::vec3& grid_position)
{
  if (!live(component))
    return glm::vec3(0.0f);
  const Ref node = node_of_slot(component);
  const glm::vec3 offset = grid_position - state.slots.pivot[slot_of(component)];
  if (!Nodes::is_live(node))
    return offset;
  return Nodes::get_world_position(node) +
         Nodes::get_world_orientation(node) * (offset * Nodes::get_world_size(node));
}

void set_voxel_clamped(Ref component, glm::u8vec3 voxel, u8 value)
{
  if (!live(component))
    return;
  const glm::u16vec3 dimensions = state.slots.dimensions[slot_of(component)];
  if (!has_voxels(dimensions))
    return; // no voxel to clamp to (dimension - 1 would wrap)
  // Each axis is clamped to the last voxel. For example, with 4 voxels per axis, coordinate 9
  // writes voxel 3.
  const glm::uvec3 clamped = glm::min(glm::uvec3(voxel), glm::uvec3(dimensions) - 1u);
  u8& cell = state.slots.grid[slot_of(component)][voxel_index(dimensions, clamped.x, clamped.y, clamped.z)];
  if (cell != value)
    cell = value;
}

void set_voxel(Ref component, glm::u8vec3 voxel, u8 value)
{
  if (!live(component))
    return;
  const glm::u16vec3 dimensions = state.slots.dimensions[slot_of(component)];
  if (!voxel_in_grid(dimensions, glm::ivec3(voxel)))
    return;
  // Coordinates outside the grid are ignored. Like the other voxel setters, this queues no
  // rebuild.
  state.slots.grid[slot_of(component)][voxel_index(dimensions, voxel.x, voxel.y, voxel.z)] = value;
}

void fill_box(Ref component, glm::u8vec3 box_min, glm::u8vec3 box_max, u8 value)
{
  if (!live(component))
    return;
  const glm::u16vec3 dimensions = state.slots.dimensions[slot_of(component)];
  if (!has_voxels(dimensions))
    return;
  const glm::uvec3 last = glm::uvec3(dimensions) - 1u;
  // Both corners are clamped into the grid and the box is inclusive. An axis whose minimum is
  // above its maximum writes nothing.
  const glm::uvec3 lo = glm::min(glm::uvec3(box_min), last);
  const glm::uvec3 hi = glm::min(glm::uvec3(box_max), last);
  Array<u8>& grid = state.slots.grid[slot_of(component)];
  for (u32 z = lo.z; z <= hi.z; ++z)
    for (u32 y = lo.y; y <= hi.y; ++y)
      for (u32 x = lo.x; x <= hi.x; ++x)
        grid[voxel_index(dimensions, x, y, z)] = value;
}

// Shrinks the grid to the tightest box around non-zero voxels. It returns false, changing nothing,
// for an empty grid.
bool crop(Ref component)
{
  if (!live(component))
    return false;
  const u32 s = slot_of(component);
  Slots& f = state.slots;
  const glm::u16vec3 dimensions = f.dimensions[s];
  glm::uvec3 lo(UINT32_MAX), hi(0);
  bool any = false;
  for (u32 z = 0; z < dimensions.z; ++z)
    for (u32 y = 0; y < dimensions.y; ++y)
      for (u32 x = 0; x < dimensions.x; ++x)
        if (f.grid[s][voxel_index(dimensions, x, y, z)])
        {
          lo = glm::min(lo, glm::uvec3(x, y, z));
          hi = glm::max(hi, glm::uvec3(x, y, z));
          any = true;
        }
  if (!any)
    return false;
  // For example, non-zero voxels spanning x 2..5 in an 8-wide grid give a size of 4 on x.
  const glm::u16vec3 size(hi - lo + 1u);
  Array<u8> cropped(voxel_count(size), 0);
  for (u32 z = 0; z < size.z; ++z)
    for (u32 y = 0; y < size.y; ++y)
      std::memcpy(cropped.data() + voxel_index(size, 0, y, z),
                  f.grid[s].data() + voxel_index(dimensions, lo.x, lo.y + y, lo.z + z), size.x);
  // Recording the size as the custom size makes a later init_from_resource keep the cropped grid
  // instead of the resource's size.
  f.custom_size[s] = size;
  // Shifting the pivot by the removed margin leaves every kept voxel at the same world position
  // through grid_to_world.
  f.pivot[s] -= glm::vec3(lo);
  f.grid[s] = std::move(cropped);
  f.dimensions[s] = size;
  // The render images are resized, but no rebuild is queued. Bodies, boxes and bounds change only
  // after a request.
  VoxelShapeRender::size_images(slot_handle(component), size);
  return true;
}

u8 get_voxel(Ref component, glm::u8vec3 voxel)
{
  if (!live(component))
    return 0;
  const glm::u16vec3 dimensions = state.slots.dimensions[slot_of(component)];
  const Array<u8>& grid = state.slots.grid[slot_of(component)];
  // A shape whose grid is not filled yet has no voxels to read.
  if (grid.empty() || !voxel_in_grid(dimensions, glm::ivec3(voxel)))
    return 0;
  return grid[voxel_index(dimensions, voxel.x, voxel.y, voxel.z)];
}

bool has_pending_rebuilds(Ref component)
{
  return get_pending_rebuilds(component) != 0;
}

Ref get_palette(Ref component)
{
  return live(component) ? palette_of(slot_of(component)) : invalid_ref;
}

const u8* get_events(size_t* size)
{
  *size = state.events.size();
  // Records are read in place. The pointer and size stay valid only until the next append or
  // clear.
  return state.events.data();
}

u32 count_events()
{
  return state.event_count;
}

// Writes an 8-byte header (type, payload size) and then the payload. count_events counts records,
// not bytes.
void append_event(u32 type, const void* payload, u32 payload_size)
{
  const u32 header[2] = {type, payload_size};
  const u8* bytes = reinterpret_cast<const u8*>(header);
  state.events.insert(state.events.end(), bytes, bytes + sizeof(header));
  const u8* data = static_cast<const u8*>(payload);
  state.events.insert(state.events.end(), data, data + payload_size);
  ++state.event_count;
}

void clear_events()
{
  // Clears the bytes and the count together, so get_events and count_events never disagree.
  state.events.clear();
  state.event_count = 0;
}
} // namespace Lumbra::Core::Voxels::VoxelShapeManager
