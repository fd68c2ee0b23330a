// Kill-plane components and their per-frame step.
#include "core/components/kill_plane_manager.h"

#include "core/components/component_family.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/voxels/voxel_shape_manager.h"

#include <algorithm>

namespace Lumbra::Core::Components::KillPlaneManager
{
namespace
{
namespace Shapes = Voxels::VoxelShapeManager;

ComponentFamily family;
} // namespace

void init()
{
  if (!begin_family(family, "KillPlane", TypeIds::kill_plane, "Initializing KillPlane Component Manager..."))
    return;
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
bool is_live(Ref kill_plane)
{
  return family_live(family, kill_plane);
}
u32 get_num_active()
{
  return family_count(family);
}

// Finds the highest kill plane and destroys every dynamic-body entity whose bounding sphere lies
// entirely below it.
void update_kill_planes()
{
  if (family_count(family) == 0)
    return;
  // A sphere wholly below some plane is wholly below the highest one.
  float highest = -3.4028235e38f;
  // If no kill plane has a live node, `highest` stays at the lowest finite float, and a sphere's
  // top is only below that at the extreme end of the float range.
  for (u32 i = 0; i < family_count(family); ++i)
  {
    const Ref node = EntityManager::get_node(family_entity_of(family, family_component_at(family, i)));
    if (NodeManager::is_live(node))
      highest = std::max(highest, NodeManager::get_world_position(node).y);
  }
  Array<Ref> doomed;
  for (u32 i = 0; i < Shapes::get_num_active(); ++i)
  {
    const Ref shape = Shapes::get_component_at(i);
    // Only shapes flagged dynamic_body can be killed; static shapes are never checked.
    if (!(Shapes::get_flags(shape) & Shapes::ShapeFlags::dynamic_body))
      continue;
    const Ref entity = Shapes::get_entity(shape);
    const Ref node = EntityManager::get_node(entity);
    if (!EntityManager::is_live(entity) || !NodeManager::is_live(node))
      continue;
    const NodeManager::BoundingSphere sphere = NodeManager::get_bounding_sphere(node);
    // Example: a plane at y -50 and a sphere centered at -60 with radius 5 has its top at -55, so
    // it is doomed. One centered at -48 has its top at -43 and stays. A top exactly at the plane
    // also stays.
    if (highest > sphere.center.y + sphere.radius)
      doomed.push_back(entity);
  }
  // Destroyed after the walk: destroying compacts the shape arrays. Entities listed twice (or with
  // their parents) go once.
  if (!doomed.empty())
    EntityManager::destroy_entities(doomed.data(), static_cast<u32>(doomed.size()));
}
} // namespace Lumbra::Core::Components::KillPlaneManager
