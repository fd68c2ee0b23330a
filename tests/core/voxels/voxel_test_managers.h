// The managers voxel shape components build on (entities, nodes, palettes and voxel shape
// resources), started once per test process: like in the engine they live for the whole run. And
// the fixture of tests whose voxel shapes have bodies in a real physics world.
#pragma once
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/physics/physics_world.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_grid.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace Lumbra::Test
{
inline void init_voxel_shape_dependencies()
{
  using Core::Name;
  if (!Core::get_component_operations(Name("Entity")))
    Core::Components::EntityManager::init();
  if (!Core::get_component_operations(Name("Node")))
    Core::Components::NodeManager::init();
  if (!Core::get_resource_operations(Name("Palette")))
    Core::Voxels::PaletteManager::init();
  if (!Core::get_resource_operations(Name("VoxelShape")))
    Core::Voxels::VoxelShapeResources::init();
}

// Voxel shapes with bodies in a real physics world, started for each test under a palette of the
// fixture's own. A fixture that starts managers of its own on top stops them in its TearDown
// between destroy_entities() and this TearDown.
class VoxelShapeWorld : public testing::Test
{
protected:
  explicit VoxelShapeWorld(const char* palette_name) : palette(palette_name) {}

  void SetUp() override
  {
    init_voxel_shape_dependencies();
    Core::Voxels::VoxelShapeManager::init();
    Core::PhysicsWorld::init();
    Core::Voxels::PaletteManager::get_or_create(palette, Core::Name("default"));
  }
  void TearDown() override
  {
    destroy_entities();
    Core::Voxels::VoxelShapeManager::shutdown();
    Core::PhysicsWorld::shutdown();
  }
  // Every entity made through the fixture, once the rebuilds in flight are done.
  void destroy_entities()
  {
    Core::Voxels::VoxelShapeManager::wait_for_rebuilds();
    Core::Components::EntityManager::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    entities.clear();
  }

  // An entity without a parent, its node placed in the world.
  Core::Ref make_entity(const glm::vec3& position,
                        const glm::quat& orientation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f),
                        const glm::vec3& size = glm::vec3(1.0f))
  {
    namespace Nodes = Core::Components::NodeManager;
    entities.push_back(Core::Components::EntityManager::create_entity(Core::Name("voxel_world_entity")));
    const Core::Ref node = Core::Components::EntityManager::get_node(entities.back());
    Nodes::set_world_position(node, position);
    Nodes::set_world_orientation(node, orientation);
    Nodes::set_world_size(node, size);
    Nodes::update_transforms(&node, 1);
    return entities.back();
  }
  // A voxel shape of `entity` whose grid of `dimensions` is solid throughout, in the fixture's
  // palette; `flags` are shape flags (start_empty is added: the grid comes from here).
  Core::Ref make_solid_shape(Core::Ref entity, glm::u16vec3 dimensions, u8 flags,
                             const glm::vec3& pivot = glm::vec3(0.0f))
  {
    namespace Shapes = Core::Voxels::VoxelShapeManager;
    const Core::Ref shape = Shapes::create(entity);
    Shapes::set_custom_size(shape, dimensions);
    Shapes::set_palette_name(shape, palette);
    Shapes::set_flags(shape, u8(flags | Shapes::ShapeFlags::start_empty));
    Shapes::set_pivot(shape, pivot);
    Shapes::init_from_resource(&shape, 1);
    u8* grid = Shapes::get_grid_for_writing(shape);
    std::fill(grid, grid + Core::Voxels::voxel_count(dimensions), u8(1));
    return shape;
  }
  static Core::PhysicsBody body_of(Core::Ref shape)
  {
    return Core::Voxels::VoxelShapeManager::get_physics_body(shape);
  }
  // Bodies built and in the scene before anything moves.
  static void settle_shapes()
  {
    namespace Shapes = Core::Voxels::VoxelShapeManager;
    Shapes::update();
    Shapes::wait_for_rebuilds();
    Shapes::update();
    Core::PhysicsWorld::wait_for_results();
    Core::PhysicsWorld::step(0.0f);
    Core::PhysicsWorld::wait_for_results();
  }

  Core::Name palette;
  Core::Array<Core::Ref> entities;
};
} // namespace Lumbra::Test
