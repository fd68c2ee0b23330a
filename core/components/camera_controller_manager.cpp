// Camera controller components: orbit and first-person placement of a node after a target.
#include "core/components/camera_controller_manager.h"

#include "core/components/camera_manager.h"
#include "core/components/component_family.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/spatial_queries.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/render_system.h"

#include <cmath>

namespace Lumbra::Core::Components::CameraControllerManager
{
namespace
{
namespace Nodes = NodeManager;

constexpr float two_pi = 6.28318530718f;
// Largest finite float. Idle time starts here, so a new controller counts as long idle, and the
// min() below stops accumulation from reaching infinity.
constexpr float largest_float = 3.4028235e38f;

// Indices into family.storage, assigned by init in the order the fields are added.
struct Fields
{
  u32 type = 0;
  u32 flags = 0;
  u32 offset = 0;
  u32 distance = 0;
  u32 yaw_offset = 0;
  u32 reset_timeout = 0;
  u32 target = 0;
  u32 angles = 0;
  u32 previous_angles = 0;
  u32 smoothed_angles = 0;
  u32 idle_time = 0;
};

// One family and one set of field indices serve all camera controllers here. init must run before
// any other function reads them.
ComponentFamily family;
Fields field;

template <typename T> T& at(u32 index, Ref controller)
{
  return family_field<T>(family, index, controller);
}

// The angle equal to `angle` modulo 2 pi that lies nearest to `current`, so smoothing towards it
// never turns the long way round.
float nearest_equivalent(float angle, float current)
{
  // Worked example: angle 0 with current 6.0 gives round(6.0 / 6.283) = 1, so the result is 6.283,
  // which is 0.28 away from current rather than 6.0.
  return angle + two_pi * std::round((current - angle) / two_pi);
}

float smoothing(float rate, float dt)
{
  // A frame-rate independent blend factor. At rate 10 and dt 0.1 it is 1 - e^-1 ≈ 0.632; dt 0
  // gives 0, and large dt approaches 1.
  return 1.0f - std::exp(-rate * dt);
}

// The heading of a node: the yaw that turns -Z onto its forward direction seen from above.
float heading_of(Ref node)
{
  const glm::vec3 forward = Nodes::get_world_orientation(node) * glm::vec3(0.0f, 0.0f, -1.0f);
  // Forward along -Z gives 0, and forward along -X gives atan2(1, 0) = pi/2.
  return std::atan2(-forward.x, -forward.z);
}

// Half extents of the controlled camera's near plane (defaults without a camera).
glm::vec3 near_plane_extent(Ref controller)
{
  const Ref camera = CameraManager::get_component(family_entity_of(family, controller));
  const float fov = CameraManager::get_fov(camera);
  const float near_plane = CameraManager::get_near_plane(camera);
  // 16:9 is used until the renderer is initialised, and while its full render size has a zero
  // side.
  float aspect = 16.0f / 9.0f;
  if (Renderer::RenderSystem::is_initialized())
  {
    const glm::uvec2 size = Renderer::RenderSystem::get_render_size(Renderer::RenderSize::Full);
    if (size.x > 0 && size.y > 0)
      aspect = float(size.x) / float(size.y);
  }
  // Half height comes from the vertical field of view. For example, near 0.1 and fov 1.0 give 0.1
  // * tan(0.5) ≈ 0.055.
  const float half_height = near_plane * std::tan(fov * 0.5f);
  return glm::vec3(half_height * aspect, half_height, near_plane);
}

// The distance at which none of the four rays from the near-plane corners at the pivot towards
// the corners at the desired place meets a voxel (the target's own shape does not count).
float unblocked_distance(Ref controller, Ref target, const glm::vec3& pivot, const glm::quat& orientation,
                         float distance)
{
  // The negated comparison returns zero, negative and NaN distances unchanged.
  if (!(distance > 0.0f))
    return distance;
  const glm::vec3 extent = near_plane_extent(controller);
  // The view looks along -Z, so +Z under this orientation points from the pivot back towards the
  // camera's place.
  const glm::vec3 back = orientation * glm::vec3(0.0f, 0.0f, 1.0f);
  // The target entity's voxel shape is excluded so the body being orbited does not pull the camera
  // in. With no shape, the exclusion count passed is 0.
  const Ref excluded = Voxels::VoxelShapeManager::get_component(Nodes::get_entity(target));
  float nearest = distance;
  for (u32 corner = 0; corner < 4; ++corner)
  {
    // Bit 0 picks left or right and bit 1 bottom or top, giving the four near-plane corners at
    // -near on the view axis.
    const glm::vec3 local((corner & 1) ? extent.x : -extent.x, (corner & 2) ? extent.y : -extent.y,
                          -extent.z);
    Math::Ray ray;
    ray.origin = pivot + orientation * local;
    ray.direction = back;
    SpatialQueries::VoxelRaycastHit hit;
    // The shortest hit over the four rays wins, so the whole near plane stops short of the nearest
    // blocking voxel.
    if (SpatialQueries::raycast_voxel_shapes(ray, distance, &hit, &excluded, excluded.valid() ? 1 : 0))
      nearest = std::min(nearest, hit.distance);
  }
  return nearest;
}

void update_orbit(Ref controller, Ref node, Ref target, float dt)
{
  glm::vec3& angles = at<glm::vec3>(field.angles, controller);
  glm::vec3& previous = at<glm::vec3>(field.previous_angles, controller);
  glm::vec3& smoothed = at<glm::vec3>(field.smoothed_angles, controller);
  float& idle = at<float>(field.idle_time, controller);
  const u8 flags = at<u8>(field.flags, controller);

  // The stored target pitch is clamped before comparing, so pushing past the limit counts as no
  // movement.
  angles.x = glm::clamp(angles.x, -orbit_pitch_limit, orbit_pitch_limit);
  // Idle time keeps counting while every axis moved less than idle_threshold since the last
  // update; any larger change restarts it.
  const glm::vec3 change = glm::abs(angles - previous);
  if (change.x >= idle_threshold || change.y >= idle_threshold || change.z >= idle_threshold)
    idle = 0.0f;
  else
    idle = std::min(idle + dt, largest_float);

  float rate = orbit_rate;
  // After resetTimeout seconds idle, the targets become the target's heading plus yawOffset,
  // reset_pitch, and zero roll, each taken nearest the current value, and the reset rate is used.
  if ((flags & Flags::reset_when_idle) && idle > at<float>(field.reset_timeout, controller))
  {
    const float yaw = heading_of(target) + at<float>(field.yaw_offset, controller);
    angles = glm::vec3(nearest_equivalent(reset_pitch, angles.x), nearest_equivalent(yaw, angles.y),
                       nearest_equivalent(0.0f, angles.z));
    rate = orbit_reset_rate;
  }
  const float s = smoothing(rate, dt);
  // Exponential smoothing of the applied angles towards the targets.
  smoothed = s * angles + (1.0f - s) * smoothed;
  // Storing the targets after clamping and resetting means the reset's own jump never counts as
  // movement, so while idle the camera keeps following the target's heading.
  previous = angles;

  const glm::quat orientation = orientation_of(smoothed);
  // The offset is added in world axes and is not rotated by the target.
  const glm::vec3 pivot = Nodes::get_world_position(target) + at<glm::vec3>(field.offset, controller);
  float distance = at<float>(field.distance, controller);
  if (flags & Flags::avoid_voxels)
    distance = unblocked_distance(controller, target, pivot, orientation, distance);
  // The camera sits distance behind the pivot along +Z of the smoothed orientation. The same
  // orientation makes its -Z view face the pivot.
  Nodes::set_local_position(node, pivot + distance * (orientation * glm::vec3(0.0f, 0.0f, 1.0f)));
  Nodes::set_local_orientation(node, orientation);
}

void update_first_person(Ref controller, Ref node, Ref target, float dt)
{
  glm::vec3& angles = at<glm::vec3>(field.angles, controller);
  glm::vec3& smoothed = at<glm::vec3>(field.smoothed_angles, controller);
  // First-person mode uses its own pitch limit and has no idle reset or voxel avoidance.
  angles.x = glm::clamp(angles.x, -first_person_pitch_limit, first_person_pitch_limit);
  const float s = smoothing(first_person_rate, dt);
  smoothed = s * angles + (1.0f - s) * smoothed;
  // Keeping previous in step means a later switch to orbit mode does not see the accumulated
  // difference as movement.
  at<glm::vec3>(field.previous_angles, controller) = angles;
  Nodes::set_local_position(node,
                            Nodes::get_world_position(target) + at<glm::vec3>(field.offset, controller));
  Nodes::set_local_orientation(node, orientation_of(smoothed));
}
} // namespace

void init()
{
  // When begin_family returns false, no fields are added and nothing is registered.
  if (!begin_family(family, "CameraController", TypeIds::camera_controller,
                    "Initializing Camera Controller Component Manager..."))
    return;
  ComponentStorage& storage = family.storage;
  const glm::vec3 zero(0.0f);
  // Properties come first and internal fields after; this order fixes the indices stored in field.
  field.type = add_field(storage, "cameraControllerType", "uint", Type::orbit);
  field.flags = add_field(storage, "flags", "uint", u8(Flags::reset_when_idle | Flags::avoid_voxels));
  field.offset = add_field(storage, "offset", "vec3", glm::vec3(0.0f, 2.0f, 0.0f));
  field.distance = add_field(storage, "distance", "float", 5.0f);
  field.yaw_offset = add_field(storage, "yawOffset", "float", 0.0f);
  field.reset_timeout = add_field(storage, "resetTimeout", "float", 2.0f);
  field.target = add_internal_field(storage, invalid_ref);
  field.angles = add_internal_field(storage, zero);
  field.previous_angles = add_internal_field(storage, zero);
  field.smoothed_angles = add_internal_field(storage, zero);
  // Because idle starts at largest_float, a controller with reset_when_idle turns to the target's
  // heading from its first update.
  field.idle_time = add_internal_field(storage, largest_float);
  register_family(family, family_operations<family>(), family_serializer<family>());
}

void shutdown()
{
  shutdown_family(family);
}

Ref create(Ref entity)
{
  return family_create(family, entity);
}
Ref get_component(Ref entity)
{
  return family_component_of(family, entity);
}
bool is_live(Ref controller)
{
  return family_live(family, controller);
}
u32 get_num_active()
{
  return family_count(family);
}

Ref get_entity(Ref controller)
{
  return family_entity_of(family, controller);
}

void set_target(Ref controller, Ref node)
{
  // The target is not checked here. Each update skips the controller while the target is not a
  // live node or is the controlled node itself.
  if (is_live(controller))
    at<Ref>(field.target, controller) = node;
}
Ref get_target(Ref controller)
{
  return is_live(controller) ? at<Ref>(field.target, controller) : invalid_ref;
}
glm::vec3 get_angles(Ref controller)
{
  return is_live(controller) ? at<glm::vec3>(field.angles, controller) : glm::vec3(0.0f);
}
void set_angles(Ref controller, const glm::vec3& angles)
{
  // Non-finite angles are dropped, so NaN or infinity never enters the smoothed state.
  if (is_live(controller) && std::isfinite(angles.x) && std::isfinite(angles.y) && std::isfinite(angles.z))
    at<glm::vec3>(field.angles, controller) = angles;
}
glm::vec3 get_smoothed_angles(Ref controller)
{
  return is_live(controller) ? at<glm::vec3>(field.smoothed_angles, controller) : glm::vec3(0.0f);
}
void snap_angles(Ref controller, const glm::vec3& angles)
{
  if (!is_live(controller) || !std::isfinite(angles.x) || !std::isfinite(angles.y) ||
      !std::isfinite(angles.z))
    return;
  // Writing all three places the camera at once: no smoothing, and the jump does not count as
  // movement for the idle timer.
  at<glm::vec3>(field.angles, controller) = angles;
  at<glm::vec3>(field.previous_angles, controller) = angles;
  at<glm::vec3>(field.smoothed_angles, controller) = angles;
}

glm::vec3 angles_of(const glm::quat& orientation)
{
  const glm::vec3 forward = glm::normalize(orientation) * glm::vec3(0.0f, 0.0f, -1.0f);
  // Pitch comes from forward.y, clamped so asin stays defined, and yaw is computed as in
  // heading_of. Roll is always returned as 0.
  return glm::vec3(-std::asin(glm::clamp(forward.y, -1.0f, 1.0f)), std::atan2(-forward.x, -forward.z), 0.0f);
}

float get_idle_time(Ref controller)
{
  return is_live(controller) ? at<float>(field.idle_time, controller) : largest_float;
}

glm::quat orientation_of(const glm::vec3& angles)
{
  // Read right to left: roll about -Z, then pitch about X (with the sign negated), then yaw about
  // Y.
  return glm::angleAxis(angles.y, glm::vec3(0.0f, 1.0f, 0.0f)) *
         glm::angleAxis(-angles.x, glm::vec3(1.0f, 0.0f, 0.0f)) *
         glm::angleAxis(angles.z, glm::vec3(0.0f, 0.0f, -1.0f));
}

Variant get_property(Ref controller, const char* name)
{
  return family_get_property(family, controller, name);
}
bool set_property(Ref controller, const char* name, const Variant& value)
{
  return family_set_property(family, controller, name, value);
}

void update_camera_controllers(float dt)
{
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref controller = family_component_at(family, i);
    const Ref target = at<Ref>(field.target, controller);
    const Ref node = EntityManager::get_node(family_entity_of(family, controller));
    // The handle is checked each frame: a destroyed target or a reused slot stops the controller.
    if (!Nodes::is_live(target) || !Nodes::is_live(node) || target == node)
      continue;
    // Unknown type values leave the node untouched.
    switch (at<u32>(field.type, controller))
    {
    case Type::orbit:
      update_orbit(controller, node, target, dt);
      break;
    case Type::first_person:
      update_first_person(controller, node, target, dt);
      break;
    default:
      break;
    }
  }
}
} // namespace Lumbra::Core::Components::CameraControllerManager
