// Ray walks through one voxel grid: the placement of a grid in the world, the ray's move into the
// grid's local frame, the cell-by-cell walk over the raw grid bytes (a 3D digital differential
// analyser) and the test against the grid's box alone. Pure functions of their arguments, safe on
// any thread; the spatial queries feed them from the voxel shape and node managers.
//
// Cells follow voxel_grid.h: voxel (x, y, z) is the unit cube centred on (x, y, z), and a point on a
// face shared by two cells belongs to the higher one. A ray that merely touches a cell (along a face
// or through an edge or corner) does not enter it, so the walk reports exactly the voxels a ray
// passes through with non-zero length, the same ones a per-voxel box test would find.
#pragma once
#include "core/types.h"

#include <glm/ext/vector_uint3_sized.hpp>
#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Core::VoxelTraversal
{
// Where a grid sits: a local point p (voxel units) is at position + orientation * ((p - pivot) * size).
struct GridPlacement
{
  glm::vec3 position{0.0f};
  glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 size{1.0f};
  glm::vec3 pivot{0.0f};
};

struct GridView
{
  const u8* voxels = nullptr; // X*Y*Z bytes, x fastest; 0 empty
  glm::u16vec3 dimensions{0};
};

struct GridHit
{
  float distance = 0.0f;    // world units from the ray's origin
  glm::vec3 position{0.0f}; // world
  glm::vec3 normal{0.0f};   // world, unit, facing the ray
  glm::ivec3 voxel{0};      // grid coordinates of the voxel hit (or of the cell at the box face)
};

// A world ray in a grid's local frame. Because the world direction is unit and the local direction
// is its image, the ray parameter is the world distance in both frames.
struct LocalRay
{
  glm::vec3 origin{0.0f};    // cell frame: voxel v spans [v, v + 1) on each axis
  glm::vec3 direction{0.0f}; // not unit once the placement scales
  glm::vec3 world_origin{0.0f};
  glm::vec3 world_direction{0.0f};               // unit
  glm::quat orientation{1.0f, 0.0f, 0.0f, 0.0f}; // the placement's, normalised
  glm::vec3 size_sign{1.0f};                     // maps local normals through mirroring sizes
};

// Moves a world ray into the grid's frame. The direction need not be unit (it is normalised). False
// for what has no sensible answer: a zero or non-finite direction or origin, or a placement whose
// size has a zero (or non-finite) axis, which flattens the grid to nothing.
bool make_local_ray(const GridPlacement& placement, const glm::vec3& origin, const glm::vec3& direction,
                    LocalRay& ray);

// The nearest solid voxel the ray passes through at a distance below `max_distance`. The walk is
// bounded by the grid's extent (X + Y + Z cells), which every ray crossing the grid stays within.
// A ray starting inside a solid voxel hits it at distance 0 with the normal of the voxel face that
// looks most against the ray (the dominant axis of the local direction), so the normal stays unit
// and axis-aligned like every other one. A ray crossing exactly through an edge or corner between
// cells steps diagonally and reports the normalised sum of the crossed faces' normals.
bool raycast_grid(const GridView& grid, const LocalRay& ray, float max_distance, GridHit* hit);
// The same from world values (make_local_ray first).
bool raycast_grid(const GridView& grid, const GridPlacement& placement, const glm::vec3& origin,
                  const glm::vec3& direction, float max_distance, GridHit* hit);

// The ray against the grid's box only (no voxel test). Front faces: the face the ray enters
// through, or distance 0 when it starts inside (normal as for a start inside a solid voxel). Back
// faces: the face it leaves through, with no inside shortcut. The normal faces the ray in both
// cases; the voxel names the grid cell at the face.
bool raycast_grid_box(glm::u16vec3 dimensions, const LocalRay& ray, float max_distance, bool back_faces,
                      GridHit* hit);

// The smallest sphere around the grid's box in the world, for broad phases.
void grid_bounding_sphere(glm::u16vec3 dimensions, const GridPlacement& placement, glm::vec3& center,
                          float& radius);
} // namespace Lumbra::Core::VoxelTraversal
