// Character motion: collide-and-slide with step climbing over the physics layer's queries.
#include "core/physics/character_motion.h"

#include <glm/glm.hpp>

#include <algorithm>
#include <cmath>

namespace Lumbra::Core::CharacterMotion
{
namespace
{
constexpr float min_size = 0.01f;
// How far short of a hit a sweep stops, so the next sweep does not start inside what it met.
constexpr float gap = 0.002f;
// Penetrations shallower than this are left alone (resting contact reads as a tiny overlap).
constexpr float penetration_tolerance = 1e-4f;
constexpr u32 penetration_capacity = 8;
// The probes that tell a slope from the edge of a step: this far to each side of the touched
// point, from this high above it, twice as far down.
constexpr float edge_probe_offset = 0.02f;
constexpr float edge_probe_height = 0.05f;
// How much higher than the step offset a touched point may lie (query precision).
constexpr float step_contact_tolerance = 0.01f;
const glm::vec3 up_axis(0.0f, 1.0f, 0.0f);

struct Attempt
{
  glm::vec3 centre{0.0f};
  u8 flags = 0;
  bool on_steep_ground = false;
  float ground_contact_height = -3.4028235e38f; // where the down pass touched, when it did
};

struct Mover
{
  const Shape& shape;
  const Queries& queries;
  QueryShape grown; // the shape with its skin, as swept

  bool sweep(const glm::vec3& centre, const glm::vec3& direction, float distance, SceneQueryHit& hit) const
  {
    return queries.sweep(grown, centre, direction, distance, &hit, queries.user);
  }

  // How far the shape goes along a unit direction before it stops short of a hit.
  float free_distance(const glm::vec3& centre, const glm::vec3& direction, float distance,
                      SceneQueryHit& hit) const
  {
    if (!sweep(centre, direction, distance, hit))
      return distance;
    return std::max(0.0f, hit.distance - gap);
  }

  // Out of what the shape overlaps, to the sweeps' gap. Shapes that only touch are left where they
  // are: pushing those out as well would, together with the snap down, creep a character standing
  // on a slope downhill a gap at a time.
  glm::vec3 depenetrate(glm::vec3 centre) const
  {
    Penetration found[penetration_capacity];
    for (u32 i = 0; i < depenetration_iterations; ++i)
    {
      const u32 count =
          std::min(queries.penetrations(grown, centre, found, penetration_capacity, queries.user),
                   penetration_capacity);
      glm::vec3 push(0.0f);
      for (u32 p = 0; p < count; ++p)
        if (found[p].depth > penetration_tolerance)
          push += found[p].normal * (found[p].depth + gap);
      if (push == glm::vec3(0.0f))
        break;
      centre += push;
    }
    return centre;
  }

  // A touched point decides walkability by the surfaces just around it, not by the contact normal:
  // the rounded bottom of a capsule meets the edge of a step with a slanted normal although both
  // faces there are walkable. Probes straight down on both sides of the point across the edge;
  // walkable when either meets walkable ground.
  bool walkable_at(const SceneQueryHit& hit) const
  {
    if (is_walkable(shape, hit.normal))
      return true;
    glm::vec3 across(hit.normal.x, 0.0f, hit.normal.z);
    if (glm::length(across) < 1e-4f)
      return false;
    across = glm::normalize(across);
    QueryShape point;
    point.type = QueryShapeType::Sphere;
    point.radius = 1e-3f;
    for (float side : {-1.0f, 1.0f})
    {
      const glm::vec3 from = hit.position + across * (side * edge_probe_offset) + up_axis * edge_probe_height;
      SceneQueryHit below;
      if (queries.sweep(point, from, -up_axis, 2.0f * edge_probe_height, &below, queries.user) &&
          is_walkable(shape, below.normal))
        return true;
    }
    return false;
  }

  // Across: slides along what blocks it, every blocker taken as an upright wall, so the move
  // never rises (climbing is the step's business).
  void move_across(Attempt& attempt, const glm::vec3& displacement) const
  {
    const glm::vec3 wanted(displacement.x, 0.0f, displacement.z);
    glm::vec3 remaining = wanted;
    for (u32 i = 0; i < slide_iterations; ++i)
    {
      const float length = glm::length(remaining);
      if (length < min_move_distance)
        break;
      const glm::vec3 direction = remaining / length;
      SceneQueryHit hit;
      const float moved = free_distance(attempt.centre, direction, length, hit);
      attempt.centre += direction * moved;
      if (!hit.hit)
        break;
      attempt.flags |= CollisionFlags::sides;
      glm::vec3 wall(hit.normal.x, 0.0f, hit.normal.z);
      if (glm::length(wall) < 1e-4f)
        break;
      wall = glm::normalize(wall);
      remaining = direction * (length - moved);
      remaining -= wall * glm::dot(remaining, wall);
      remaining.y = 0.0f;
      // Never turn back against the request (two walls of a corner would bounce it to and fro).
      if (glm::dot(remaining, wanted) <= 0.0f)
        break;
    }
  }

  // Down by `needed`, or by up to `probe` when ground lies within it. Steep ground does not hold
  // the character: the rest of the way down is slid along it.
  void move_down(Attempt& attempt, float needed, float probe) const
  {
    if (probe < min_move_distance)
      return;
    SceneQueryHit hit;
    if (!sweep(attempt.centre, -up_axis, probe, hit))
    {
      attempt.centre.y -= needed;
      return;
    }
    const float moved = std::max(0.0f, hit.distance - gap);
    attempt.centre.y -= moved;
    attempt.flags |= CollisionFlags::below;
    attempt.ground_contact_height = hit.position.y;
    if (walkable_at(hit))
      return;
    attempt.on_steep_ground = true;
    glm::vec3 remaining(0.0f, -(needed - moved), 0.0f);
    glm::vec3 normal = hit.normal;
    for (u32 i = 0; i < slide_iterations; ++i)
    {
      remaining -= normal * glm::dot(remaining, normal);
      const float length = glm::length(remaining);
      if (length < min_move_distance)
        break;
      const glm::vec3 direction = remaining / length;
      const float step = free_distance(attempt.centre, direction, length, hit);
      attempt.centre += direction * step;
      if (!hit.hit)
        break;
      if (hit.normal.y > 0.0f)
        attempt.flags |= CollisionFlags::below;
      if (hit.normal.y > 0.0f && walkable_at(hit))
      {
        attempt.on_steep_ground = false;
        attempt.ground_contact_height = hit.position.y;
        break;
      }
      if (hit.normal.y <= 0.0f)
        attempt.flags |= CollisionFlags::sides;
      remaining = direction * (length - step);
      normal = hit.normal;
    }
  }

  Attempt run(const glm::vec3& centre, const glm::vec3& displacement, bool was_on_ground, float step) const
  {
    Attempt attempt;
    attempt.centre = centre;
    const float up = std::max(displacement.y, 0.0f);
    const float down = std::max(-displacement.y, 0.0f);

    float climbed = 0.0f;
    if (up + step >= min_move_distance)
    {
      SceneQueryHit hit;
      const float moved = free_distance(attempt.centre, up_axis, up + step, hit);
      attempt.centre.y += moved;
      // Only a ceiling that cut the requested rise counts as touched above, not one that merely
      // kept the step lower.
      if (hit.hit && up > 0.0f && hit.distance <= up + gap)
        attempt.flags |= CollisionFlags::above;
      climbed = std::max(0.0f, moved - up);
    }

    move_across(attempt, displacement);

    const float needed = down + climbed;
    const bool keep_grounded = was_on_ground && displacement.y <= 0.0f;
    const float probe = needed + (keep_grounded ? shape.step_offset + 2.0f * gap : 0.0f);
    move_down(attempt, needed, probe);
    return attempt;
  }
};
} // namespace

float min_ground_up(float slope_limit_degrees)
{
  if (!std::isfinite(slope_limit_degrees) || slope_limit_degrees <= 0.0f || slope_limit_degrees >= 90.0f)
    return 0.0f;
  return std::cos(glm::radians(slope_limit_degrees));
}

bool is_walkable(const Shape& shape, const glm::vec3& normal)
{
  // Without a limit every upward-facing surface carries the character; an upright wall does not.
  constexpr float upright = 1e-3f;
  return normal.y > upright && normal.y >= shape.min_ground_up - 1e-6f;
}

Shape make_shape(u8 type, float half_height, float radius, float contact_offset, float step_offset,
                 float slope_limit_degrees)
{
  Shape shape;
  shape.type = type == ShapeType::box ? ShapeType::box : ShapeType::capsule;
  shape.radius = std::max(min_size, radius);
  shape.contact_offset = std::max(min_size, contact_offset);
  const float step = std::max(0.0f, step_offset);
  if (shape.type == ShapeType::capsule)
  {
    const float cylinder = std::max(min_size, 2.0f * half_height - 2.0f * radius);
    shape.half_height = 0.5f * cylinder;
    shape.step_offset = std::min(step, cylinder + 2.0f * shape.radius);
  }
  else
  {
    shape.half_height = std::max(min_size, half_height);
    shape.step_offset = std::min(box_step_limit, step);
  }
  shape.min_ground_up = min_ground_up(slope_limit_degrees);
  return shape;
}

glm::vec3 centre_offset(const Shape& shape)
{
  const float centre = shape.type == ShapeType::capsule
                           ? shape.radius + shape.contact_offset + shape.half_height
                           : shape.half_height + shape.contact_offset;
  return glm::vec3(0.0f, centre, 0.0f);
}

QueryShape query_shape(const Shape& shape)
{
  QueryShape query;
  if (shape.type == ShapeType::capsule)
  {
    query.type = QueryShapeType::Capsule;
    query.radius = shape.radius + shape.contact_offset;
    query.half_height = shape.half_height;
  }
  else
  {
    query.type = QueryShapeType::Box;
    query.half_extents = glm::vec3(shape.radius, shape.half_height, shape.radius) + shape.contact_offset;
  }
  return query;
}

glm::vec3 bounding_half_extents(const Shape& shape)
{
  const float across = shape.radius + shape.contact_offset;
  const float height = shape.type == ShapeType::capsule ? shape.half_height + across
                                                        : shape.half_height + shape.contact_offset;
  return glm::vec3(across, height, across);
}

Queries scene_queries()
{
  constexpr u32 blocking_groups = 1u << CollisionGroups::voxel_shape;
  Queries queries;
  queries.sweep = [](const QueryShape& shape, const glm::vec3& centre, const glm::vec3& direction,
                     float distance, SceneQueryHit* hit, void*)
  {
    return PhysicsWorld::sweep_approaching(shape, centre, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), direction,
                                           distance, blocking_groups, QueryFlags::all, hit);
  };
  queries.penetrations =
      [](const QueryShape& shape, const glm::vec3& centre, Penetration* out, u32 capacity, void*)
  {
    return PhysicsWorld::collect_penetrations(shape, centre, glm::quat(1.0f, 0.0f, 0.0f, 0.0f),
                                              blocking_groups, QueryFlags::all, invalid_body, out, capacity);
  };
  return queries;
}

u8 move(const Shape& shape, const Queries& queries, glm::vec3& foot, const glm::vec3& displacement,
        bool was_on_ground)
{
  const Mover mover{shape, queries, query_shape(shape)};
  const glm::vec3 offset = centre_offset(shape);
  const glm::vec3 start = mover.depenetrate(foot + offset);
  const float across = glm::length(glm::vec2(displacement.x, displacement.z));
  const bool stepping = was_on_ground && across >= min_move_distance && shape.step_offset > 0.0f;

  Attempt attempt = mover.run(start, displacement, was_on_ground, stepping ? shape.step_offset : 0.0f);
  if (stepping)
  {
    // A step is climbed when what the character lands on is no higher than the step offset. The
    // rounded bottom of a capsule can come to rest on the edge of a higher step, a little raised
    // but still with its axis in front of it; the touched point's height rejects that, or the
    // character would ratchet up any edge a step at a time.
    const float up = std::max(displacement.y, 0.0f);
    const float rise = attempt.centre.y - start.y - up;
    const float reach = start.y - offset.y + shape.step_offset + up + step_contact_tolerance;
    if (rise > shape.step_offset + 1e-4f || (attempt.on_steep_ground && rise > 1e-4f) ||
        attempt.ground_contact_height > reach)
      attempt = mover.run(start, displacement, was_on_ground, 0.0f);
  }
  foot = attempt.centre - offset;
  return attempt.flags;
}
} // namespace Lumbra::Core::CharacterMotion
