// Destruction of voxel shapes: the three precomputed cellular fracture patterns, the damage marks
// of destructible shapes (one bit per voxel, cleared whenever the grid is resized) and radius
// damage, which removes, marks or recolours the voxels a sphere reaches in every shape it touches
// and queues the changed shapes for a rebuild. Damage runs on the main thread (its loop over the
// shapes on the "Main" pool); the patterns are read-only after start-up.
#pragma once

#include "core/memory.h"
#include "core/physics/spatial_queries.h"
#include "core/ref.h"
#include "core/types.h"

#include <glm/ext/vector_int3_sized.hpp>
#include <glm/glm.hpp>

namespace Lumbra::Core::Voxels::Destruction
{
namespace RadiusDamageFlag
{
constexpr u8 scorch = 1; // voxels in the outer shell are recoloured by the palette's damage tables
constexpr u8 mark = 2;   // voxels in the inner sphere are marked damaged instead of removed
} // namespace RadiusDamageFlag

constexpr u32 pattern_edge = 64;
constexpr u32 pattern_bytes = pattern_edge * pattern_edge * pattern_edge;
constexpr u32 pattern_count = 3; // cell sizes 8, 16 and 32 voxels

// Fills the three patterns on the "Main" pool under the timed block "Precompute Fracture Regions".
void precompute_fracture_patterns();
bool patterns_ready();
// The byte of pattern `fracture_type` (1 to 3) at a voxel (coordinates taken modulo 64); 0 for
// fracture type 0 or an unknown one.
u8 pattern_value(u32 fracture_type, u32 x, u32 y, u32 z);

// Damages every voxel shape the sphere reaches: per shape, radius r = the largest of sphere
// radius / node scale over the axes (a negative scale counts by its magnitude for the radius and
// mirrors the centre; a zero or non-finite scale, centre or radius skips the shape), the outer radius R =
// trunc(r) + 3, the inner radius trunc(r) + 1 with `scorch`, else R; every solid voxel within R (integer
// squared distances from the truncated centre) whose material resistance is at most `max_resistance` (255:
// any) is removed, or marked with `mark`, inside the inner radius, and recoloured at a random damage level in
// the shell outside it. Shapes without palette are skipped. Changed shapes are queued for a rebuild. True
// when any voxel changed.
bool apply_radius_damage(const Math::Sphere& sphere, u8 flags, u8 max_resistance);

// One connected region of a labelled grid: its label, whether it holds the shape up (a static
// shape's region with an undamaged voxel in the bottom layer) and its inclusive voxel box.
struct Region
{
  u8 label = 0;
  bool anchored = false;
  glm::u16vec3 min{0};
  glm::u16vec3 max{0};
};
constexpr u8 unlabelled = 0xFF;
constexpr u32 max_regions = 255; // labels 0 to 254

// The regions of one rebuild: one label byte per voxel (unlabelled for empty voxels and those
// beyond the 255th region) and the regions in label order.
struct Labels
{
  glm::u16vec3 dimensions{0};
  Array<u8> label;
  Array<Region> regions;
};

// A shape's damage marks (one bit per voxel) and broken bonds (three bits per voxel: voxel index *
// 3 + axis, the bond to the neighbour at +1 on that axis); empty arrays: none.
struct DamageState
{
  Array<u64> damage;
  Array<u64> broken;
};

// Labels the solid voxels of a grid into regions by flood fill in storage order (explicit stack):
// face neighbours join when their bond is intact, both carry the same damage mark and, for marked
// voxels, the same value of pattern `fracture_type`.
void compute_fracture_regions(const u8* grid, glm::u16vec3 dimensions, const DamageState& marks,
                              u8 fracture_type, bool is_static, Labels& labels);

// Moves the shape's marks and broken bonds out (they count for this rebuild only).
DamageState take_marks(Ref component, glm::u16vec3 dimensions);

// Bonds across a voxel's faces (0 -x, 1 +x, 2 -y, 3 +y, 4 -z, 5 +z); each belongs to the lower
// of its two voxels. Breaking one at the grid's low boundary or outside the grid changes nothing;
// reading one there answers false.
void break_bond(Ref component, glm::uvec3 voxel, u32 face);
bool is_bonded(Ref component, glm::uvec3 voxel, u32 face);

// Splits every region but the first off `component` into a new "_chunk" entity under the world's
// root whose voxels keep their world positions; a static shape whose first region lost its
// anchor becomes dynamic. Only while the game plays ("Main" on top); labels of a grid that was
// resized or a component that is gone are dropped. Logs "Voxel shape '%s' fractured into %u
// fragments...". Returns the fragments' components.
Array<Ref> fracture(Ref component, const Labels& labels);

// The damage mark of a voxel (false outside the grid or for a shape never marked).
bool is_damaged(Ref component, glm::uvec3 voxel);
// Marks a voxel damaged (nothing outside the grid).
void mark_damaged(Ref component, glm::uvec3 voxel);
// Clears the shape's marks (after a rebuild) and forgets shapes that are gone.
void clear_marks(Ref component);
} // namespace Lumbra::Core::Voxels::Destruction
