// The component tables of character controllers and joints.
#include "core/physics/character_controller_manager.h"
#include "core/physics/joint_manager.h"
#include "core/physics/physics_joints.h"
#include "core/plugins/api_components.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/engine_apis.h"

namespace Lumbra::Core::ApiRegistry
{
namespace
{
using namespace Components;
namespace Characters = CharacterControllerManager;
namespace Joints = JointManager;

// Reads one of the controller's contact flags; a stale controller reports false without calling
// query.
bool flag_of(lb_ref c, bool (*query)(Ref))
{
  return Characters::is_live(Ref(c)) && query(Ref(c));
}

// Unlike the joint table, this block fills the refresh slot, through LB_COMPONENT_REFRESH with the
// controller's type name.
lb_component_character_controller_i character_controller_table = {
    LB_COMPONENT_BLOCK_OF(Characters, "CharacterController", Characters::get_component_at,
                          LB_COMPONENT_REFRESH("CharacterController"), nullptr),
    [](lb_ref c, const float* velocity)
    {
      // velocity must point at three floats and is handed to add_velocity; a null pointer or a
      // stale controller changes nothing.
      if (Characters::is_live(Ref(c)) && velocity)
        Characters::add_velocity(Ref(c), glm::vec3(velocity[0], velocity[1], velocity[2]));
    },
    [](lb_ref c) -> lb_bool { return flag_of(c, &Characters::is_on_ground) ? 1 : 0; },
    [](lb_ref c) -> lb_bool { return flag_of(c, &Characters::touches_sides) ? 1 : 0; },
    [](lb_ref c) -> lb_bool { return flag_of(c, &Characters::touches_above) ? 1 : 0; },
};

lb_component_joint_i joint_table = {
    LB_COMPONENT_BLOCK_OF(Joints, "Joint", Joints::get_component_at, nullptr, nullptr),
    [](lb_ref c) -> void* {
      // Gives the physics engine's own joint object for a live joint and null otherwise.
      return Joints::is_live(Ref(c)) ? PhysicsWorld::native_joint(Joints::get_physics_joint(Ref(c)))
                                     : nullptr;
    },
};
} // namespace

void register_character_controller_api()
{
  // Registered apart from the joint table, through its own call.
  register_api("lb_component_character_controller_i", &character_controller_table);
}

void register_joint_api()
{
  register_api("lb_component_joint_i", &joint_table);
}
} // namespace Lumbra::Core::ApiRegistry
