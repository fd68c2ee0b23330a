// Camera controller components ("CameraController"): they move their own entity's node (usually
// a camera) after a target node. Game code sets the target and writes the Euler angles each frame
// from its input; the controller clamps and smooths them and places the node.
//
// Euler angles are (pitch, yaw, roll) in radians: the orientation turns by yaw about +Y, then by
// pitch about the turned -X axis (positive pitch looks down), then by roll about the view axis.
// A node with angles (0, 0, 0) looks along -Z.
#pragma once
#include "core/components/variant.h"
#include "core/ref.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Core::Components::CameraControllerManager
{
// `cameraControllerType` values.
namespace Type
{
constexpr u32 orbit = 0;
constexpr u32 first_person = 1;
} // namespace Type

// `flags` bits (orbit controllers).
namespace Flags
{
constexpr u8 reset_when_idle = 1u << 0; // re-centre behind the target after `resetTimeout` idle seconds
constexpr u8 avoid_voxels = 1u << 1;    // shorten the distance so no voxel shape blocks the view
} // namespace Flags

constexpr float orbit_pitch_limit = 1.5707954f;
constexpr float first_person_pitch_limit = 1.5550884f;
constexpr float orbit_rate = 8.0f;
constexpr float orbit_reset_rate = 4.0f;
constexpr float first_person_rate = 20.0f;
constexpr float reset_pitch = 0.3926991f; // pi / 8
constexpr float idle_threshold = 0.01f;   // an angle change below this counts as idle

// Logs "Initializing Camera Controller Component Manager..." and registers "CameraController".
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref controller);
u32 get_num_active();
Ref get_entity(Ref controller);

// The node the controller follows; an invalid, destroyed or reused node stops the controller.
void set_target(Ref controller, Ref node);
Ref get_target(Ref controller);
glm::vec3 get_angles(Ref controller); // (pitch, yaw, roll) as last written or reset
void set_angles(Ref controller, const glm::vec3& angles);
glm::vec3 get_smoothed_angles(Ref controller);
// Sets the angles and their smoothed and previous-frame values at once: the view jumps there
// instead of turning (taking over a camera where it stands).
void snap_angles(Ref controller, const glm::vec3& angles);
// The (pitch, yaw, 0) angles whose orientation looks where `orientation` looks.
glm::vec3 angles_of(const glm::quat& orientation);
float get_idle_time(Ref controller);

// The orientation of Euler angles in the convention above.
glm::quat orientation_of(const glm::vec3& angles);

// Reflected names: "cameraControllerType", "flags", "offset", "distance", "yawOffset",
// "resetTimeout".
Variant get_property(Ref controller, const char* name);
bool set_property(Ref controller, const char* name, const Variant& value);

// Play mode's step: every controller with a live target places its node.
void update_camera_controllers(float dt);
} // namespace Lumbra::Core::Components::CameraControllerManager
