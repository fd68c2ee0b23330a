// Character controller components: their settings, controller state and proxy bodies, the fixed
// step that moves them, the pushes they give dynamic shapes they walk into, and the interpolated
// node positions.
#include "core/physics/character_controller_manager.h"

#include "core/components/component_family.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/finite.h"
#include "core/log.h"
#include "core/physics/character_motion.h"

#include <glm/glm.hpp>

#include <cmath>

namespace Lumbra::Core::Components::CharacterControllerManager
{
namespace
{
namespace Nodes = NodeManager;
namespace Motion = CharacterMotion;

// The proxies are made with it; a kinematic body's motion ignores its mass, so it only fills the
// body's record.
constexpr float proxy_density = 10.0f;

struct Fields
{
  u32 type = 0;
  u32 half_height = 0;
  u32 radius = 0;
  u32 contact_offset = 0;
  u32 step_offset = 0;
  u32 slope_limit = 0;
  u32 shape = 0;     // Motion::Shape the controller was made with
  u32 live = 0;      // u8: the controller exists
  u32 proxy = 0;     // PhysicsBody
  u32 requested = 0; // vec3: this frame's velocity
  u32 flags = 0;     // u8: CollisionFlags of the last move
  u32 foot = 0;      // vec3: the controller's foot after the last fixed step
  u32 previous = 0;  // vec3: its foot before that step
  u32 current = 0;   // vec3: the node's world position as the last update left it
};

ComponentFamily family;

// A hit normal whose up component is below this belongs to something at the character's side.
constexpr float side_normal_up = 0.7f;

// A dynamic body a character walked into during this frame's steps: it is given the character's
// speed along `direction` once the steps are done.
struct Push
{
  PhysicsBody body;
  glm::vec3 direction{0.0f};
  float speed = 0.0f;
};

struct State
{
  Fields field;
  float accumulator = 0.0f;
  Array<Ref> subtree; // scratch: a node and its descendants, parents first
  Array<Push> pushes; // this frame's
} state;

// The scene's queries, noting the dynamic bodies the character's sweeps run into from the side.
struct PushRecorder
{
  Motion::Queries scene;
  glm::vec3 velocity{0.0f}; // the character's requested velocity

  void note(const SceneQueryHit& hit) const
  {
    const glm::vec2 across(-hit.normal.x, -hit.normal.z);
    if (!(std::abs(hit.normal.y) < side_normal_up) || glm::length(across) < 1e-4f ||
        !PhysicsWorld::is_dynamic(hit.body) || PhysicsWorld::is_kinematic(hit.body))
      return;
    const glm::vec3 direction = glm::vec3(glm::normalize(across).x, 0.0f, glm::normalize(across).y);
    const float speed = glm::dot(velocity, direction);
    if (!(speed > 0.0f))
      return;
    for (Push& push : state.pushes)
      if (push.body == hit.body)
      {
        if (speed > push.speed)
          push = Push{hit.body, direction, speed};
        return;
      }
    state.pushes.push_back(Push{hit.body, direction, speed});
  }

  Motion::Queries queries()
  {
    Motion::Queries recording;
    recording.sweep = [](const QueryShape& shape, const glm::vec3& centre, const glm::vec3& direction,
                         float distance, SceneQueryHit* hit, void* user)
    {
      const PushRecorder& recorder = *static_cast<const PushRecorder*>(user);
      SceneQueryHit own;
      SceneQueryHit& found = hit ? *hit : own;
      if (!recorder.scene.sweep(shape, centre, direction, distance, &found, recorder.scene.user))
        return false;
      recorder.note(found);
      return true;
    };
    recording.penetrations = scene.penetrations;
    recording.user = this;
    return recording;
  }
};

// Each body walked into moves at least as fast as the character that walked into it, along the
// push: the kinematic proxies alone would only nudge it out of their skin.
void apply_pushes()
{
  for (const Push& push : state.pushes)
  {
    const float missing = push.speed - glm::dot(PhysicsWorld::get_linear_velocity(push.body), push.direction);
    if (missing > 0.0f)
      PhysicsWorld::add_body_force(push.body, push.direction * missing, ForceMode::VelocityChange,
                                   glm::vec3(no_position), true);
  }
  state.pushes.clear();
}

template <typename T> T& at(u32 index, Ref controller)
{
  return family_field<T>(family, index, controller);
}

Ref node_of(Ref controller)
{
  return EntityManager::get_node(family_entity_of(family, controller));
}

glm::vec3 foot_of_node(Ref controller)
{
  const Ref node = node_of(controller);
  return Nodes::is_live(node) ? Nodes::get_world_position(node) : glm::vec3(0.0f);
}

void release_controller(Ref controller)
{
  if (!is_live(controller))
    return;
  PhysicsBody& proxy = at<PhysicsBody>(state.field.proxy, controller);
  if (proxy.valid())
    PhysicsWorld::queue_body_for_release(proxy);
  proxy = invalid_body;
  at<u8>(state.field.live, controller) = 0;
}

// The proxy is the skin-grown shape's box, a little wider still so it reaches what the controller
// stops against, and a little lower so it never presses on what the character stands on.
PhysicsBody create_proxy(const Motion::Shape& shape, const glm::vec3& centre, Ref node)
{
  if (!PhysicsWorld::is_initialized())
    return invalid_body;
  const float skin = shape.contact_offset;
  const PhysicsBox box{glm::vec3(0.0f),
                       Motion::bounding_half_extents(shape) + glm::vec3(0.5f, -0.5f, 0.5f) * skin};
  const PhysicsBody proxy =
      PhysicsWorld::create_dynamic_body(centre, glm::quat(1.0f, 0.0f, 0.0f, 0.0f), node.value);
  if (!PhysicsWorld::set_box_compound(proxy, &box, 1))
  {
    PhysicsWorld::queue_body_for_release(proxy);
    return invalid_body;
  }
  PhysicsWorld::update_mass_and_inertia(proxy, proxy_density);
  PhysicsWorld::set_kinematic(proxy, true);
  PhysicsWorld::set_collision_group(proxy, CollisionGroups::character);
  PhysicsWorld::set_collision_mask(proxy, 1u << CollisionGroups::voxel_shape);
  PhysicsWorld::queue_body_for_adding(proxy);
  return proxy;
}

void create_controller(Ref controller)
{
  release_controller(controller);
  const Fields& f = state.field;
  const Motion::Shape shape =
      Motion::make_shape(at<u8>(f.type, controller), at<float>(f.half_height, controller),
                         at<float>(f.radius, controller), at<float>(f.contact_offset, controller),
                         at<float>(f.step_offset, controller), at<float>(f.slope_limit, controller));
  const glm::vec3 foot = foot_of_node(controller);
  at<Motion::Shape>(f.shape, controller) = shape;
  at<u8>(f.live, controller) = 1;
  at<PhysicsBody>(f.proxy, controller) =
      create_proxy(shape, foot + Motion::centre_offset(shape), node_of(controller));
  at<glm::vec3>(f.requested, controller) = glm::vec3(0.0f);
  at<u8>(f.flags, controller) = 0;
  at<glm::vec3>(f.foot, controller) = foot;
  at<glm::vec3>(f.previous, controller) = foot;
  at<glm::vec3>(f.current, controller) = foot;
}

Ref create_operation(Ref entity)
{
  const Ref controller = family_create(family, entity);
  if (controller.valid())
    create_controller(controller);
  return controller;
}

// Writes the property defaults; the controller and its run-time state stay until a refresh.
void reset_operation(Ref controller)
{
  family_reset_properties(family, controller);
}

// After a batch was read from a world: the nodes are placed now, so the controllers start there.
void load_resources(const Ref* controllers, u32 count)
{
  for (u32 i = 0; i < count; ++i)
    if (is_live(controllers[i]))
      create_controller(controllers[i]);
}

void release_resources(const Ref* controllers, u32 count)
{
  for (u32 i = 0; i < count; ++i)
    release_controller(controllers[i]);
}

// Moves every controller by its requested velocity over one fixed step.
void step_controllers()
{
  PushRecorder recorder{Motion::scene_queries()};
  const Motion::Queries queries = recorder.queries(); // refers to `recorder`
  const Fields& f = state.field;
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref controller = family_component_at(family, i);
    if (!at<u8>(f.live, controller))
      continue;
    recorder.velocity = at<glm::vec3>(f.requested, controller);
    const Motion::Shape& shape = at<Motion::Shape>(f.shape, controller);
    glm::vec3& foot = at<glm::vec3>(f.foot, controller);
    u8& flags = at<u8>(f.flags, controller);
    at<glm::vec3>(f.previous, controller) = foot;
    const bool on_ground = (flags & Motion::CollisionFlags::below) != 0;
    flags =
        Motion::move(shape, queries, foot, at<glm::vec3>(f.requested, controller) * fixed_step, on_ground) &
        0x7;
    const PhysicsBody proxy = at<PhysicsBody>(f.proxy, controller);
    if (proxy.valid())
      PhysicsWorld::set_kinematic_target(proxy, foot + Motion::centre_offset(shape),
                                         glm::quat(1.0f, 0.0f, 0.0f, 0.0f));
  }
}

// Something other than the controller moved the node: the character is placed there as it is.
void follow_teleports()
{
  const Fields& f = state.field;
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref controller = family_component_at(family, i);
    const Ref node = node_of(controller);
    if (!at<u8>(f.live, controller) || !Nodes::is_live(node))
      continue;
    const glm::vec3 position = Nodes::get_world_position(node);
    const glm::vec3 difference = glm::abs(position - at<glm::vec3>(f.current, controller));
    if (difference.x < teleport_threshold && difference.y < teleport_threshold &&
        difference.z < teleport_threshold)
      continue;
    at<glm::vec3>(f.foot, controller) = position;
    at<glm::vec3>(f.previous, controller) = position;
    at<glm::vec3>(f.current, controller) = position;
    const PhysicsBody proxy = at<PhysicsBody>(f.proxy, controller);
    if (proxy.valid())
      PhysicsWorld::set_pose(proxy, position + Motion::centre_offset(at<Motion::Shape>(f.shape, controller)),
                             glm::quat(1.0f, 0.0f, 0.0f, 0.0f), true);
  }
}

void collect_subtree(Ref node)
{
  state.subtree.clear();
  state.subtree.push_back(node);
  // Breadth-first over the list itself: every node is appended after its parent.
  for (size_t i = 0; i < state.subtree.size(); ++i)
    for (Ref child = Nodes::get_first_child(state.subtree[i]); Nodes::is_live(child);
         child = Nodes::get_next_sibling(child))
      state.subtree.push_back(child);
}

void place_nodes()
{
  const Fields& f = state.field;
  const float alpha = state.accumulator / fixed_step;
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref controller = family_component_at(family, i);
    at<glm::vec3>(f.requested, controller) = glm::vec3(0.0f);
    const Ref node = node_of(controller);
    if (!at<u8>(f.live, controller) || !Nodes::is_live(node))
      continue;
    const glm::vec3 position =
        alpha * at<glm::vec3>(f.foot, controller) + (1.0f - alpha) * at<glm::vec3>(f.previous, controller);
    // Written as a local position under the parent (a parent axis of size zero gives 0 there).
    Nodes::set_world_position(node, position);
    collect_subtree(node);
    Nodes::update_transforms(state.subtree.data(), static_cast<u32>(state.subtree.size()),
                             Nodes::node_moved_event);
    at<glm::vec3>(f.current, controller) = Nodes::get_world_position(node);
  }
}

void release_on_destroy(Ref controller)
{
  release_controller(controller);
}
} // namespace

void init()
{
  if (!begin_family(family, "CharacterController", TypeIds::character_controller,
                    "Initializing Character Controller Component Manager..."))
    return;
  ComponentStorage& storage = family.storage;
  Fields& f = state.field;
  const glm::vec3 zero(0.0f);
  f.type = add_field(storage, "type", "uint", Type::capsule);
  f.half_height = add_field(storage, "halfHeight", "float", 1.0f);
  f.radius = add_field(storage, "radius", "float", 0.25f);
  f.contact_offset = add_field(storage, "contactOffset", "float", 0.1f);
  f.step_offset = add_field(storage, "stepOffset", "float", 0.2f);
  f.slope_limit = add_field(storage, "slopeLimit", "float", 0.0f);
  f.shape = add_internal_field(storage, Motion::Shape{});
  f.live = add_internal_field(storage, u8(0));
  f.proxy = add_internal_field(storage, invalid_body);
  f.requested = add_internal_field(storage, zero);
  f.flags = add_internal_field(storage, u8(0));
  f.foot = add_internal_field(storage, zero);
  f.previous = add_internal_field(storage, zero);
  f.current = add_internal_field(storage, zero);
  state.accumulator = 0.0f;
  family.on_destroy = &release_on_destroy;
  ComponentOperations operations = family_operations<family>();
  operations.create = &create_operation;
  operations.reset = &reset_operation;
  operations.refresh = &refresh;
  operations.load_resources = &load_resources;
  operations.release_resources = &release_resources;
  register_family(family, operations, family_serializer<family>());
}

void shutdown()
{
  for (u32 i = 0; i < family_count(family); ++i)
    release_controller(family_component_at(family, i));
  shutdown_family(family);
  state.subtree = Array<Ref>();
  state.accumulator = 0.0f;
}

Ref create(Ref entity)
{
  return create_operation(entity);
}
void destroy(Ref controller)
{
  family_destroy(family, controller);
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
Ref get_component_at(u32 dense_position)
{
  return family_component_at(family, dense_position);
}

Variant get_property(Ref controller, const char* name)
{
  return family_get_property(family, controller, name);
}
bool set_property(Ref controller, const char* name, const Variant& value)
{
  return family_set_property(family, controller, name, value);
}

void refresh(Ref controller)
{
  if (is_live(controller))
    create_controller(controller);
}

void add_velocity(Ref controller, const glm::vec3& velocity)
{
  if (!is_live(controller))
    return;
  if (!all_finite(velocity))
  {
    LB_WARNING("A character controller was asked for a velocity that is not finite; the request is ignored.");
    return;
  }
  at<glm::vec3>(state.field.requested, controller) += velocity;
}

glm::vec3 get_requested_velocity(Ref controller)
{
  return is_live(controller) ? at<glm::vec3>(state.field.requested, controller) : glm::vec3(0.0f);
}

u8 get_collision_flags(Ref controller)
{
  return is_live(controller) ? at<u8>(state.field.flags, controller) : u8(0);
}
bool is_on_ground(Ref controller)
{
  return (get_collision_flags(controller) & Motion::CollisionFlags::below) != 0;
}
bool touches_sides(Ref controller)
{
  return (get_collision_flags(controller) & Motion::CollisionFlags::sides) != 0;
}
bool touches_above(Ref controller)
{
  return (get_collision_flags(controller) & Motion::CollisionFlags::above) != 0;
}

glm::vec3 get_foot_position(Ref controller)
{
  return is_live(controller) ? at<glm::vec3>(state.field.foot, controller) : glm::vec3(0.0f);
}

PhysicsBody get_proxy_body(Ref controller)
{
  return is_live(controller) ? at<PhysicsBody>(state.field.proxy, controller) : invalid_body;
}

void update(float dt)
{
  if (!family.initialized)
    return;
  follow_teleports();
  if (std::isfinite(dt) && dt > 0.0f)
    state.accumulator += dt;
  while (state.accumulator >= fixed_step)
  {
    step_controllers();
    state.accumulator -= fixed_step;
  }
  apply_pushes();
  place_nodes();
}
} // namespace Lumbra::Core::Components::CharacterControllerManager
