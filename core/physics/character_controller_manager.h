// Character controller components ("CharacterController"): a kinematic capsule or box per entity
// that walks through the voxel shape bodies with the engine's own collide-and-slide (see
// character_motion.h). Gameplay code requests a velocity each frame; update() moves every
// controller with a fixed step of its own, writes the interpolated foot position into the
// entity's node (the node marks the character's feet) and keeps the collision flags of the last
// move. A kinematic proxy body follows each controller so dynamic voxel shapes are pushed.
//
// Must be initialised after the physics world and the entity and node managers.
#pragma once
#include "core/components/variant.h"
#include "core/physics/physics_world.h"
#include "core/ref.h"

#include <glm/vec3.hpp>

namespace Lumbra::Core::Components::CharacterControllerManager
{
constexpr float fixed_step = 0.016f;
// A node farther than this from where the last update left it was moved by someone else.
constexpr float teleport_threshold = 1.1920929e-7f;

// `type` values.
namespace Type
{
constexpr u8 capsule = 0;
constexpr u8 box = 1;
} // namespace Type

// Logs "Initializing Character Controller Component Manager..." and registers
// "CharacterController" with the properties type (u8), halfHeight, radius, contactOffset,
// stepOffset and slopeLimit (degrees; 0, negative or 90 and above: no limit).
void init();
// Releases every controller and its proxy body, and unregisters the type.
void shutdown();

// Writes the defaults and creates the controller at the node's world position at once.
Ref create(Ref entity);
void destroy(Ref controller);
Ref get_component(Ref entity);
bool is_live(Ref controller);
u32 get_num_active();
Ref get_entity(Ref controller);
Ref get_component_at(u32 dense_position);

Variant get_property(Ref controller, const char* name);
bool set_property(Ref controller, const char* name, const Variant& value);
// Releases the controller and creates a new one from the current properties at the node.
void refresh(Ref controller);

// Adds to the velocity requested for this frame; a value that is not finite is ignored (warned).
void add_velocity(Ref controller, const glm::vec3& velocity);
glm::vec3 get_requested_velocity(Ref controller);
bool is_on_ground(Ref controller);  // collision flags bit 2
bool touches_sides(Ref controller); // bit 0
bool touches_above(Ref controller); // bit 1
u8 get_collision_flags(Ref controller);
// The controller's own foot position after its last fixed step (not interpolated).
glm::vec3 get_foot_position(Ref controller);
// The kinematic body that pushes dynamic voxel shapes for the controller (collision group 2), or
// the invalid body when the controller was released.
PhysicsBody get_proxy_body(Ref controller);

// Once per frame in the "Main" state: teleports, fixed steps, interpolated node positions; the
// requested velocities are zeroed afterwards.
void update(float dt);
} // namespace Lumbra::Core::Components::CharacterControllerManager
