// Spatial queries. Against the voxel grids: the bounding-sphere broad phase over the voxel shape
// components (a parallel loop on the "Main" pool), the nearest voxel a ray meets on one shape or on
// all of them, the ray against a shape's grid box, and the shapes a sphere may touch. Against the
// physics world's bodies: the sphere overlap, sphere sweep and raycast offered to plugins, and the
// gravity.
//
// The voxel queries read the voxel shape and node managers and change nothing. They run on the
// main thread (the broad phase submits to "Main"); nothing may create, destroy or rebuild shapes or
// move nodes meanwhile. The physics queries go through the physics layer's scene lock and may be
// called from any thread, "Main" workers included.
//
// Voxel cells follow voxel_grid.h, like the meshing and the bodies, so a ray hits the voxel that is
// drawn and simulated. Every query answers "no hit" for rays it cannot sensibly trace (a zero or
// non-finite direction, a shape whose node has a zero size on an axis) and never reports a hit at
// or beyond the maximum distance, so a zero or negative maximum never hits.
#pragma once
#include "core/memory.h"
#include "core/ref.h"
#include "core/types.h"

#include <glm/ext/vector_uint3_sized.hpp>
#include <glm/glm.hpp>

namespace Lumbra::Core::Math
{
struct Ray
{
  glm::vec3 origin{0.0f};
  glm::vec3 direction{0.0f, 0.0f, 1.0f}; // unit; the queries normalise what they are given
};

struct Sphere
{
  glm::vec3 center{0.0f};
  float radius = 0.0f;
};
} // namespace Lumbra::Core::Math

namespace Lumbra::Core::SpatialQueries
{
// The type id of the dense handles the voxel queries hand out (generation 254, index = position in
// the voxel shape manager's dense array). It is no manager's id, so a plugin can tell such a handle
// from a slot handle; the per-shape queries take both.
constexpr u8 dense_type_id = 255;

// One candidate shape of a broad phase.
struct BroadPhaseIntersection
{
  Ref component;  // dense form with dense_type_id: index = position in the manager's dense array
  Ref node;       // the node of the component's entity
  float distance; // ray: where it enters the shape's bounding sphere, 0 from inside; sphere: 0
};

// The result of the voxel ray queries, laid out as plugins receive it.
struct VoxelRaycastHit
{
  float distance = 0.0f;    // world units from the ray's origin to the hit point
  glm::vec3 position{0.0f}; // world
  glm::vec3 normal{0.0f};   // world, unit, facing the ray
  Ref component;            // as passed to the per-shape query (dense form from the all-shapes query)
  glm::u8vec3 voxel{0};     // grid coordinates of the voxel hit
};

// The result of the physics raycast and sweep, laid out as plugins receive it.
struct PhysicsQueryHit
{
  bool hit = false;
  float distance = 3.4028235e38f; // the largest float when nothing was hit
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};
  Ref node; // the body's user data (its entity's node); invalid when nothing was hit
};

struct PhysicsOverlapHit
{
  bool hit = false;
  Ref node; // invalid when nothing was hit
};

// ---- Voxel shapes ----

// Broad phases: every voxel shape whose bounding sphere the ray enters (or starts in) or the
// sphere touches, skipping shapes without an owner or a node and shapes flagged as excluded from
// queries. The vector is overwritten; order unspecified. The bounding sphere is the one around the
// shape's grid box placed by its node, so it holds every voxel a ray can hit.
void collect_intersecting_shapes(const Math::Ray& ray, Array<BroadPhaseIntersection>& intersections);
void collect_intersecting_shapes(const Math::Sphere& sphere, Array<BroadPhaseIntersection>& intersections);

// The nearest voxel hit over all shapes below `max_distance`. Candidates whose slot-form handle
// equals one of the `excluded` handles are skipped (a dense-form handle there excludes nothing).
// On a hit `out` (when given) holds the nearest one; on a miss it is left untouched.
bool raycast_voxel_shapes(const Math::Ray& ray, float max_distance, VoxelRaycastHit* out, const Ref* excluded,
                          u32 excluded_count);
// The nearest voxel hit on one shape (slot form, or dense form with dense_type_id or the manager's
// type id), only when nearer than `max_distance`, which is then lowered to the hit's distance.
bool raycast_voxel_shape(Ref component, const Math::Ray& ray, float& max_distance, VoxelRaycastHit* out);
// The hit on one shape's grid box alone (entry faces, or exit faces with `back_faces`); the same
// contract for `max_distance`.
bool raycast_voxel_shape_box(Ref component, const Math::Ray& ray, float& max_distance, bool back_faces,
                             VoxelRaycastHit* out);
// The component handles of the sphere broad phase (dense form), appended in its order.
void collect_shapes_in_sphere(const Math::Sphere& sphere, Array<Ref>& components);

// ---- Physics bodies (voxel shape bodies in collision group 0, also group 1 for the raycast) ----

void set_gravity(const glm::vec3& gravity);
glm::vec3 get_gravity();
// The first body a sphere at `center` touches.
PhysicsOverlapHit overlap_sphere(const glm::vec3& center, float radius);
// The first body a sphere moved from `center` along `direction` for `distance` meets.
PhysicsQueryHit sweep_sphere(const glm::vec3& center, float radius, const glm::vec3& direction,
                             float distance);
// The first body along the ray within `distance`.
PhysicsQueryHit raycast_physics(const glm::vec3& origin, const glm::vec3& direction, float distance);
} // namespace Lumbra::Core::SpatialQueries
