// Character motion: the collide-and-slide move of a kinematic capsule or box through the physics
// world's voxel shape bodies. Pure functions over the physics layer's sweeps and penetration
// queries; the character controller components keep the state and call move() once per step.
//
// A character is described by its foot position: the bottom of its shape grown by the contact
// offset (the skin), so a character standing on a floor has its foot on the floor. Sweeps use the
// grown shape and stop a hair short of what they meet; only bodies of collision group 0 block.
#pragma once
#include "core/physics/physics_queries.h"

namespace Lumbra::Core::CharacterMotion
{
// Bits of the flags a move reports.
namespace CollisionFlags
{
constexpr u8 sides = 1u << 0; // touched something while moving across
constexpr u8 above = 1u << 1; // touched something while moving up
constexpr u8 below = 1u << 2; // stands on something
} // namespace CollisionFlags

namespace ShapeType
{
constexpr u8 capsule = 0;
constexpr u8 box = 1;
} // namespace ShapeType

constexpr float min_move_distance = 0.001f;
constexpr float box_step_limit = 0.1f; // a box climbs no higher, whatever its step offset says
constexpr u32 slide_iterations = 4;
constexpr u32 depenetration_iterations = 4;

// A character's shape and limits as derived from its settings (see make_shape).
struct Shape
{
  u8 type = ShapeType::capsule;
  float radius = 0.25f;        // capsule radius; box half extent across and along
  float half_height = 0.25f;   // capsule: half of the straight part; box: half height
  float contact_offset = 0.1f; // the skin
  float step_offset = 0.2f;    // highest step climbed
  float min_ground_up = 0.0f;  // smallest up component of a walkable ground normal; 0: no limit
};

// The shape of a character's settings, with sizes clamped to 0.01 and the step capped (a capsule
// at its total height, a box at box_step_limit).
Shape make_shape(u8 type, float half_height, float radius, float contact_offset, float step_offset,
                 float slope_limit_degrees);
// cos(limit) for a limit strictly between 0 and 90 degrees; 0 (every upward slope is walkable)
// for 0, negative, 90 and above, or a value that is not finite.
float min_ground_up(float slope_limit_degrees);
bool is_walkable(const Shape& shape, const glm::vec3& normal);

// From the foot to the centre of the shape.
glm::vec3 centre_offset(const Shape& shape);
// The shape grown by the skin, as the queries sweep it (its axis along Y).
QueryShape query_shape(const Shape& shape);
// Half extents of a box around the skin-grown shape, for a body that stands in for it.
glm::vec3 bounding_half_extents(const Shape& shape);

// The two queries a move makes, so the same move runs against another way of finding hits.
struct Queries
{
  // The closest hit the shape meets head-on (see PhysicsWorld::sweep_approaching).
  bool (*sweep)(const QueryShape& shape, const glm::vec3& centre, const glm::vec3& direction, float distance,
                SceneQueryHit* hit, void* user) = nullptr;
  // Penetrations of the shape at a centre (see PhysicsWorld::collect_penetrations).
  u32 (*penetrations)(const QueryShape& shape, const glm::vec3& centre, Penetration* out, u32 capacity,
                      void* user) = nullptr;
  void* user = nullptr;
};
// The physics world's scene queries: static and dynamic bodies of collision group 0.
Queries scene_queries();

// Moves the foot by `displacement`: out of what the shape stands in, up (and up by the step
// offset when it stood on ground and moves across), across with sliding along what blocks it,
// then down (by the step climbed, and by up to the step offset more to stay on the ground when it
// stood on ground and does not move up). A step that ends higher than the step offset, or on a
// slope too steep to walk, is undone and the move made again without climbing. Parts shorter than
// min_move_distance are not made. Returns CollisionFlags.
u8 move(const Shape& shape, const Queries& queries, glm::vec3& foot, const glm::vec3& displacement,
        bool was_on_ground);
} // namespace Lumbra::Core::CharacterMotion
