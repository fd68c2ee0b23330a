// Fracture patterns, damage marks and radius damage.
#include "core/voxels/voxel_destruction.h"

#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/finite.h"
#include "core/game_state.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/physics/joint_manager.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_shape_manager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <unordered_map>

namespace Lumbra::Core::Voxels::Destruction
{
namespace
{
namespace Shapes = VoxelShapeManager;
namespace Nodes = Components::NodeManager;

// Damage recorded for a shape until take_marks or clear_marks removes it. Both arrays pack 64
// flags into each word.
struct Marks
{
  // The dimensions both arrays were sized for. marks_of rebuilds the arrays when the shape's
  // dimensions differ, and readers ignore marks whose dimensions are stale.
  glm::u16vec3 dimensions{0};
  Array<u64> bits;   // damage: one per voxel, linear voxel index
  Array<u64> broken; // broken bonds: three per voxel, index * 3 + axis (the bond to +1 on the axis)
};

struct State
{
  // Within each volume a byte is indexed as z << 12 | y << 6 | x.
  Array<u8> patterns; // pattern_count volumes of pattern_bytes
  // Set only after every pattern has been computed; until then pattern_value returns 0.
  bool ready = false;
  std::mutex marks_lock; // guards the map, not a shape's bits (one job per shape)
  std::unordered_map<u32, Marks> marks;
} state;

// Lattice spacing in voxels for fracture types 1 to 3. Smaller cells give more, smaller pieces.
constexpr u32 cell_sizes[pattern_count] = {8, 16, 32};

// A deterministic jitter in [0, 1) per lattice cell.
float cell_hash(float n)
{
  const float value = std::sin(n) * 43758.547f;
  // Keeps the fractional part even for negative values, so -2.25 gives 0.75.
  return value - std::floor(value);
}

// Finds the nearest jittered feature point among the 27 lattice cells around p. Voxels in the same
// Worley cell share the result.
u8 worley_cell(const glm::vec3& p)
{
  const glm::ivec3 base = glm::ivec3(glm::floor(p));
  float nearest = 1e30f;
  u32 identifier = 0;
  for (int dz = -1; dz <= 1; ++dz)
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
      {
        const glm::ivec3 cell = base + glm::ivec3(dx, dy, dz);
        // Uses the same 57/113 mix as the identifier below, so neighbouring cells get different
        // hash inputs.
        const float n = float(cell.x) + 57.0f * float(cell.y) + 113.0f * float(cell.z);
        const glm::vec3 feature =
            glm::vec3(cell) + glm::vec3(cell_hash(n), cell_hash(n + 1.0f), cell_hash(n + 2.0f));
        const glm::vec3 offset = feature - p;
        // Squared distance is enough to compare which point is nearest.
        const float distance = glm::dot(offset, offset);
        if (distance < nearest)
        {
          nearest = distance;
          identifier = u32(113 * cell.z + 57 * cell.y + cell.x);
        }
      }
  // Only the low byte is kept, so two distant cells can share a value.
  return u8(identifier & 0xFFu);
}

Marks& marks_of(Ref component, glm::u16vec3 dimensions)
{
  std::lock_guard<std::mutex> lock(state.marks_lock);
  // The entry is created on first use. The returned reference stays valid after the lock is
  // released, because unordered_map does not move its elements on insert; only an erase
  // invalidates it.
  Marks& marks = state.marks[component.value];
  if (marks.dimensions != dimensions)
  {
    marks.dimensions = dimensions;
    // Both arrays are zeroed and rounded up to whole words. For example, 1000 voxels need 16 words
    // of damage bits and 47 words of bond bits (3000 bits).
    marks.bits.assign(size_t((voxel_count(dimensions) + 63) / 64), 0);
    marks.broken.assign(size_t((voxel_count(dimensions) * 3 + 63) / 64), 0);
  }
  return marks;
}

// An xorshift generator: a state of zero stays zero forever, so prepare never seeds it with zero.
u64 next_random(u64& s)
{
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// What damaging one shape needs, gathered on the main thread.
struct ShapeJob
{
  Ref component;
  // The shape's writable voxel grid; the damage job writes to it directly.
  u8* grid = nullptr;
  glm::u16vec3 dimensions{0};
  const u32* palette_words = nullptr;
  Ref palette;
  // The sphere centre in grid voxel coordinates.
  glm::i64vec3 centre{0};
  i64 outer = 0;
  i64 inner = 0;
  Marks* marks = nullptr;
  u64 random = 0;
  bool changed = false;
};

// Gathers on the calling thread everything damage needs. It returns false for shapes that cannot
// be damaged: an invalid palette, a dead node, an empty grid, a degenerate or non-finite transform
// or sphere, or a missing grid or palette.
bool prepare(Ref component, const Math::Sphere& sphere, u8 flags, ShapeJob& job)
{
  const Ref palette = Shapes::get_palette(component);
  const Ref node = Shapes::get_node(component);
  job.dimensions = Shapes::get_dimensions(component);
  if (!palette.valid() || !Nodes::is_live(node) || voxel_count(job.dimensions) == 0)
    return false;
  const glm::mat4& world = Nodes::get_world_matrix(node);
  // Each axis scale is the length of the matching basis column of the world matrix.
  const glm::vec3 scale(glm::length(glm::vec3(world[0])), glm::length(glm::vec3(world[1])),
                        glm::length(glm::vec3(world[2])));
  if (!all_finite(scale) || scale.x <= 0.0f || scale.y <= 0.0f || scale.z <= 0.0f ||
      !all_finite(sphere.center) || !std::isfinite(sphere.radius))
    return false;
  // The radius in voxels, clamped to the grid before it becomes an integer.
  const float largest_axis = float(std::max({job.dimensions.x, job.dimensions.y, job.dimensions.z}));
  // Takes the largest of radius / scale over the axes, so the sphere reaches at least its world
  // radius along every axis. For example, radius 1 at scale 0.1 gives 10 voxels.
  const float r = std::clamp(std::max({std::abs(sphere.radius) / scale.x, std::abs(sphere.radius) / scale.y,
                                       std::abs(sphere.radius) / scale.z}),
                             0.0f, largest_axis * 2.0f);
  const i64 ri = i64(r);
  // Example: ri = 10 gives outer 13. With scorch, inner is 11 and the shell covers squared
  // distances 122 to 169; without scorch, inner equals outer and there is no shell.
  job.outer = ri + 3;
  job.inner = (flags & RadiusDamageFlag::scorch) ? ri + 1 : job.outer;
  // Into the grid through the node's whole transform: rotation, and scale with its sign (a
  // mirrored axis counts backwards), then the pivot.
  const float determinant = glm::determinant(world);
  if (!std::isfinite(determinant) || std::abs(determinant) < 1e-20f)
    return false;
  // The pivot is added because it is the grid coordinate of the node's origin.
  const glm::vec3 local =
      glm::vec3(glm::inverse(world) * glm::vec4(sphere.center, 1.0f)) + Shapes::get_pivot(component);
  if (!all_finite(local))
    return false;
  // Clamping keeps the conversion from float to i64 in range.
  const glm::vec3 limit(1e9f);
  const glm::vec3 clamped = glm::clamp(local, -limit, limit);
  job.centre = glm::i64vec3(i64(clamped.x), i64(clamped.y), i64(clamped.z));
  job.component = component;
  job.palette = palette;
  job.palette_words = PaletteManager::get_words(palette);
  job.grid = Shapes::get_grid_for_writing(component);
  if (!job.grid || !job.palette_words)
    return false;
  if (flags & RadiusDamageFlag::mark)
    job.marks = &marks_of(component, job.dimensions);
  // The shape's own generator, seeded from its handle so a damage is repeatable.
  job.random = 0x9E3779B97F4A7C15ull ^ (u64(component.value) * 0x2545F4914F6CDD1Dull);
  if (job.random == 0)
    job.random = 1;
  return true;
}

// Runs as one job per shape. It touches only that shape's grid and marks, so it takes no lock.
void damage(ShapeJob& job, u8 flags, u8 max_resistance)
{
  const glm::i64vec3 size(job.dimensions);
  // The box around the sphere, clipped to the grid.
  const glm::i64vec3 low = glm::max(job.centre - job.outer, glm::i64vec3(0));
  const glm::i64vec3 high = glm::min(job.centre + job.outer, size - glm::i64vec3(1));
  const i64 outer_squared = job.outer * job.outer;
  const i64 inner_squared = job.inner * job.inner;
  for (i64 z = low.z; z <= high.z; ++z)
    for (i64 y = low.y; y <= high.y; ++y)
      for (i64 x = low.x; x <= high.x; ++x)
      {
        const glm::i64vec3 d = glm::i64vec3(x, y, z) - job.centre;
        const i64 d2 = d.x * d.x + d.y * d.y + d.z * d.z;
        if (d2 > outer_squared)
          continue;
        const u64 index = voxel_index(job.dimensions, u32(x), u32(y), u32(z));
        const u8 value = job.grid[index];
        if (value == 0)
          continue;
        // Resistance is the top byte of word 256 + (value − 1). Voxel value v maps to entry v − 1
        // in the second block of 256 palette words. A max_resistance of 255 lets every voxel
        // through.
        const u32 resistance = job.palette_words[256 + ((value - 1u) & 0xFFu)] >> 24;
        if (max_resistance != 255 && resistance > max_resistance)
          continue;
        if (d2 > inner_squared)
        {
          // The scorched shell: a random damage level's replacement colour, when there is one.
          const double u = double(next_random(job.random) >> 11) * (1.0 / 9007199254740992.0);
          const u32 level = std::min(2u, u32(u * 3.0));
          // Replacements are palette indices with −1 meaning none; the grid stores index + 1, and
          // a replacement equal to the voxel's current value is skipped.
          const int replacement = PaletteManager::get_damage_mapping(job.palette, level, value - 1u);
          if (replacement >= 0 && replacement + 1 != int(value))
          {
            job.grid[index] = u8(replacement + 1);
            job.changed = true;
          }
          continue;
        }
        // With the mark flag the voxel stays and is flagged for fracture later; without it the
        // voxel is cleared.
        if (flags & RadiusDamageFlag::mark)
          job.marks->bits[index >> 6] |= u64(1) << (index & 63);
        else
          job.grid[index] = 0;
        job.changed = true;
      }
}
} // namespace

void precompute_fracture_patterns()
{
  if (state.ready)
    return;
  Log::begin_timed_block("Precompute Fracture Regions");
  state.patterns.assign(size_t(pattern_count) * pattern_bytes, 0);
  // Each work item is one z slice of one pattern (item = pattern · pattern_edge + z), so items
  // write disjoint bytes.
  Jobs::run_parallel(Jobs::main_pool(), pattern_count * pattern_edge,
                     [](glm::uvec2 range, u32, u32)
                     {
                       for (u32 item = range.x; item < range.y; ++item)
                       {
                         const u32 pattern = item / pattern_edge;
                         const u32 z = item % pattern_edge;
                         const float cell = float(cell_sizes[pattern]);
                         u8* slice =
                             state.patterns.data() + size_t(pattern) * pattern_bytes + (size_t(z) << 12);
                         for (u32 y = 0; y < pattern_edge; ++y)
                           for (u32 x = 0; x < pattern_edge; ++x)
                             slice[(y << 6) | x] =
                                 worley_cell(glm::vec3(float(x), float(y), float(z)) / cell);
                       }
                     });
  Log::end_timed_block();
  // Set only after run_parallel has returned.
  state.ready = true;
}

bool patterns_ready()
{
  return state.ready;
}

// Type 0 means no pattern. Coordinates wrap, so a pattern tiles across grids larger than one
// volume.
u8 pattern_value(u32 fracture_type, u32 x, u32 y, u32 z)
{
  if (!state.ready || fracture_type == 0 || fracture_type > pattern_count)
    return 0;
  return state.patterns[size_t(fracture_type - 1) * pattern_bytes + (size_t(z % pattern_edge) << 12) +
                        (size_t(y % pattern_edge) << 6) + (x % pattern_edge)];
}

// Collects the shapes in the sphere, prepares their jobs one by one, damages them in parallel, and
// then requests rebuilds on this thread. Returns true when any voxel changed or was marked.
bool apply_radius_damage(const Math::Sphere& sphere, u8 flags, u8 max_resistance)
{
  Array<Ref> dense;
  SpatialQueries::collect_shapes_in_sphere(sphere, dense);
  Array<ShapeJob> jobs;
  for (Ref entry : dense)
  {
    const Ref component = Shapes::get_component_at(entry.index());
    ShapeJob job;
    // A shape that prepare rejects is skipped without a warning.
    if (Shapes::is_live(component) && prepare(component, sphere, flags, job))
      jobs.push_back(job);
  }
  Jobs::run_parallel(Jobs::main_pool(), u32(jobs.size()),
                     [&jobs, flags, max_resistance](glm::uvec2 range, u32, u32)
                     {
                       for (u32 i = range.x; i < range.y; ++i)
                         damage(jobs[i], flags, max_resistance);
                     });
  bool changed = false;
  for (const ShapeJob& job : jobs)
    if (job.changed)
    {
      Shapes::request_rebuild(job.component);
      changed = true;
    }
  return changed;
}

bool is_damaged(Ref component, glm::uvec3 voxel)
{
  std::lock_guard<std::mutex> lock(state.marks_lock);
  const auto found = state.marks.find(component.value);
  // Missing marks, or marks made for other dimensions, read as undamaged.
  if (found == state.marks.end() || found->second.dimensions != Shapes::get_dimensions(component))
    return false;
  const Marks& marks = found->second;
  if (voxel.x >= marks.dimensions.x || voxel.y >= marks.dimensions.y || voxel.z >= marks.dimensions.z)
    return false;
  const u64 index = voxel_index(marks.dimensions, voxel.x, voxel.y, voxel.z);
  return (marks.bits[index >> 6] >> (index & 63)) & 1u;
}

void mark_damaged(Ref component, glm::uvec3 voxel)
{
  const glm::u16vec3 dimensions = Shapes::get_dimensions(component);
  // A dead shape or a voxel outside the grid is ignored.
  if (!Shapes::is_live(component) || voxel.x >= dimensions.x || voxel.y >= dimensions.y ||
      voxel.z >= dimensions.z)
    return;
  Marks& marks = marks_of(component, dimensions);
  const u64 index = voxel_index(dimensions, voxel.x, voxel.y, voxel.z);
  marks.bits[index >> 6] |= u64(1) << (index & 63);
}

// Flood fill: neighbours join only when both are filled, their bond is unbroken, they share damage
// state and they share a pattern value. Undamaged voxels always share value 0, so intact parts
// stay whole while damaged parts split along Worley cells. Regions are numbered in z, y, x scan
// order, so region 0 holds the first filled voxel.
void compute_fracture_regions(const u8* grid, glm::u16vec3 dimensions, const DamageState& marks,
                              u8 fracture_type, bool is_static, Labels& labels)
{
  // An empty array means nothing is damaged, or no bond is broken.
  const u64* damage = marks.damage.empty() ? nullptr : marks.damage.data();
  const u64* broken = marks.broken.empty() ? nullptr : marks.broken.data();
  labels.dimensions = dimensions;
  labels.regions.clear();
  const u64 count = voxel_count(dimensions);
  // The labels are reset first, so even a null grid leaves every voxel unlabelled.
  labels.label.assign(size_t(count), unlabelled);
  if (!grid || count == 0)
    return;
  const auto damaged = [damage](u64 index) { return damage && ((damage[index >> 6] >> (index & 63)) & 1u); };
  const auto pattern = [&](u64 index, u32 x, u32 y, u32 z)
  { return damaged(index) ? pattern_value(fracture_type, x, y, z) : u8(0); };
  Array<glm::u16vec3> stack;
  for (u32 z = 0; z < dimensions.z; ++z)
    for (u32 y = 0; y < dimensions.y; ++y)
      for (u32 x = 0; x < dimensions.x; ++x)
      {
        const u64 start = voxel_index(dimensions, x, y, z);
        if (grid[start] == 0 || labels.label[start] != unlabelled)
          continue;
        if (labels.regions.size() == max_regions)
          return; // the rest stays part of the shape
        Region region;
        region.label = u8(labels.regions.size());
        region.min = region.max = glm::u16vec3(x, y, z);
        // Voxels are labelled when pushed, not when popped, so no voxel is pushed twice.
        labels.label[start] = region.label;
        stack.clear();
        stack.push_back(glm::u16vec3(x, y, z));
        while (!stack.empty())
        {
          const glm::u16vec3 voxel = stack.back();
          stack.pop_back();
          const u64 index = voxel_index(dimensions, voxel.x, voxel.y, voxel.z);
          region.min = glm::min(region.min, voxel);
          region.max = glm::max(region.max, voxel);
          // A region is anchored only on a static shape and only through an undamaged voxel on the
          // bottom layer.
          if (is_static && voxel.y == 0 && !damaged(index))
            region.anchored = true;
          const bool mark = damaged(index);
          const u8 value = pattern(index, voxel.x, voxel.y, voxel.z);
          for (int face = 0; face < 6; ++face)
          {
            const int axis = face >> 1;
            const int step = (face & 1) ? 1 : -1;
            glm::ivec3 next(voxel);
            next[axis] += step;
            if (next[axis] < 0 || next[axis] >= int(dimensions[axis]))
              continue;
            const u64 other = voxel_index(dimensions, u32(next.x), u32(next.y), u32(next.z));
            // The bond belongs to the lower of the two voxels.
            const u64 bond = (step > 0 ? index : other) * 3 + u64(axis);
            if (broken && ((broken[bond >> 6] >> (bond & 63)) & 1u))
              continue;
            if (grid[other] == 0 || labels.label[other] != unlabelled || damaged(other) != mark ||
                pattern(other, u32(next.x), u32(next.y), u32(next.z)) != value)
              continue;
            labels.label[other] = region.label;
            stack.push_back(glm::u16vec3(next));
          }
        }
        labels.regions.push_back(region);
      }
}

DamageState take_marks(Ref component, glm::u16vec3 dimensions)
{
  std::lock_guard<std::mutex> lock(state.marks_lock);
  const auto found = state.marks.find(component.value);
  DamageState taken;
  if (found != state.marks.end())
  {
    if (found->second.dimensions == dimensions)
    {
      // The arrays are moved out and the entry is erased either way; marks made for other
      // dimensions are dropped.
      taken.damage = std::move(found->second.bits);
      taken.broken = std::move(found->second.broken);
    }
    state.marks.erase(found);
  }
  return taken;
}

// The voxel whose bond crosses a face (the lower of the two on the face's axis) and the axis;
// false for a face at the grid's low boundary or outside the grid. Faces: 0 -x, 1 +x, 2 -y, 3 +y,
// 4 -z, 5 +z.
bool bond_of(glm::u16vec3 dimensions, glm::uvec3 voxel, u32 face, glm::uvec3& lower, u32& axis)
{
  if (face > 5 || voxel.x >= dimensions.x || voxel.y >= dimensions.y || voxel.z >= dimensions.z)
    return false;
  // Odd faces point up their axis, so the voxel itself is the lower one. Example: face 2 (−y) of
  // (3,4,5) gives lower (3,3,5) on axis 1.
  axis = face >> 1;
  lower = voxel;
  if (!(face & 1))
  {
    if (voxel[axis] == 0)
      return false;
    --lower[axis];
  }
  return true;
}

void break_bond(Ref component, glm::uvec3 voxel, u32 face)
{
  const glm::u16vec3 dimensions = Shapes::get_dimensions(component);
  glm::uvec3 lower;
  u32 axis = 0;
  if (!Shapes::is_live(component) || !bond_of(dimensions, voxel, face, lower, axis))
    return;
  Marks& marks = marks_of(component, dimensions);
  const u64 bit = voxel_index(dimensions, lower.x, lower.y, lower.z) * 3 + axis;
  // The bit is set after marks_of has released the lock.
  marks.broken[bit >> 6] |= u64(1) << (bit & 63);
}

bool is_bonded(Ref component, glm::uvec3 voxel, u32 face)
{
  const glm::u16vec3 dimensions = Shapes::get_dimensions(component);
  glm::uvec3 lower;
  u32 axis = 0;
  if (!Shapes::is_live(component) || !bond_of(dimensions, voxel, face, lower, axis))
    return false;
  std::lock_guard<std::mutex> lock(state.marks_lock);
  const auto found = state.marks.find(component.value);
  if (found == state.marks.end() || found->second.dimensions != dimensions)
    return true;
  const u64 bit = voxel_index(dimensions, lower.x, lower.y, lower.z) * 3 + axis;
  return !((found->second.broken[bit >> 6] >> (bit & 63)) & 1u);
}

// Works only in the "Main" game state and only when the labels match the shape's dimensions.
// Region 0 stays in the source, and every other region becomes a new entity with its own shape.
Array<Ref> fracture(Ref component, const Labels& labels)
{
  Array<Ref> fragments;
  if (labels.regions.empty() || !Shapes::is_live(component) || get_game_state() != LB_NAME("Main") ||
      Shapes::get_dimensions(component) != labels.dimensions)
    return fragments;
  const u8 flags = Shapes::get_flags(component);
  const bool is_static = !(flags & Shapes::ShapeFlags::dynamic_body);
  // A static source whose region 0 is not anchored becomes dynamic, even when there is nothing to
  // split off.
  if (is_static && !labels.regions[0].anchored)
  {
    Shapes::set_flags(component, flags | Shapes::ShapeFlags::dynamic_body);
    Shapes::request_immediate_rebuild(component);
  }
  if (labels.regions.size() < 2)
    return fragments;

  const Ref source_node = Shapes::get_node(component);
  const glm::vec3 position = Nodes::get_world_position(source_node);
  const glm::quat rotation = Nodes::get_world_orientation(source_node);
  const glm::vec3 scale = Nodes::get_world_size(source_node);
  const glm::vec3 pivot = Shapes::get_pivot(component);
  const Shapes::BodySettings settings = Shapes::get_body_settings(component);
  const Ref root = Components::World::get_world_root();
  bool moved = false;
  for (size_t i = 1; i < labels.regions.size(); ++i)
  {
    const Region& region = labels.regions[i];
    const glm::u16vec3 size = region.max - region.min + glm::u16vec3(1);
    const Ref entity = Components::EntityManager::create_entity(LB_NAME("_chunk"));
    const Ref node = Components::EntityManager::get_node(entity);
    if (Nodes::is_live(Components::EntityManager::get_node(root)))
      Nodes::attach(node, Components::EntityManager::get_node(root));
    // The box centre relative to the pivot. Example: min (4,0,0), size (2,2,2) and pivot (5,5,5)
    // give (0,−4,−4), which is then scaled and rotated into the world.
    const glm::vec3 centre = glm::vec3(region.min) + glm::vec3(size) * 0.5f - pivot;
    Nodes::set_local_orientation(node, rotation);
    Nodes::set_local_size(node, scale);
    Nodes::set_local_position(node, position + rotation * (centre * scale));
    Nodes::update_transforms(&node, 1);

    const Ref fragment = Shapes::create(entity);
    Shapes::set_voxel_shape_name(fragment, Shapes::get_voxel_shape_name(component));
    Shapes::set_palette_name(fragment, Shapes::get_palette_name(component));
    Shapes::set_body_settings(fragment, settings);
    // A fragment stays static only when its region is anchored.
    u8 fragment_flags = u8(flags | Shapes::ShapeFlags::start_empty | Shapes::ShapeFlags::destructible);
    fragment_flags = region.anchored ? u8(fragment_flags & ~Shapes::ShapeFlags::dynamic_body)
                                     : u8(fragment_flags | Shapes::ShapeFlags::dynamic_body);
    Shapes::set_flags(fragment, fragment_flags);
    u16 body_flags = Shapes::get_rigid_body_flags(component);
    body_flags = (flags & Shapes::ShapeFlags::fragments_convex)
                     ? u16(body_flags | Shapes::BodyFlags::convex_decomposition)
                     : u16(body_flags & ~Shapes::BodyFlags::convex_decomposition);
    Shapes::set_rigid_body_flags(fragment, body_flags);
    Shapes::set_custom_size(fragment, size);
    // A pivot at the box centre matches the offset used for the position, so the voxels keep their
    // place in the world.
    Shapes::set_pivot(fragment, glm::vec3(size) * 0.5f);
    Shapes::init_from_resource(&fragment, 1);

    // The region's voxels move over; the source keeps the rest.
    u8* from = Shapes::get_grid_for_writing(component);
    u8* to = Shapes::get_grid_for_writing(fragment);
    if (from && to)
      for (u32 z = region.min.z; z <= region.max.z; ++z)
        for (u32 y = region.min.y; y <= region.max.y; ++y)
          for (u32 x = region.min.x; x <= region.max.x; ++x)
          {
            const u64 index = voxel_index(labels.dimensions, x, y, z);
            if (labels.label[index] != region.label)
              continue;
            to[voxel_index(size, x - region.min.x, y - region.min.y, z - region.min.z)] = from[index];
            from[index] = 0;
            moved = true;
          }
    Shapes::request_immediate_rebuild(fragment);
    // Joint attachments inside the region's box move to the fragment.
    Components::JointManager::move_attachments_to_fragment(component, fragment, region.min, region.max);
    fragments.push_back(fragment);
    const Ref pair[2] = {component, fragment};
    // The event payload is the source followed by the fragment.
    Shapes::append_event(hash_name("shape_fractured"), pair, sizeof(pair));
  }
  if (moved)
    Shapes::request_immediate_rebuild(component);
  LB_INFO("Voxel shape '%s' fractured into %u fragments...",
          Components::EntityManager::get_name(Shapes::get_entity(component)).text(), u32(fragments.size()));
  return fragments;
}

void clear_marks(Ref component)
{
  std::lock_guard<std::mutex> lock(state.marks_lock);
  state.marks.erase(component.value);
}
} // namespace Lumbra::Core::Voxels::Destruction
