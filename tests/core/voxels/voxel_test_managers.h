// The managers voxel shape components build on (entities, nodes, palettes and voxel shape
// resources), started once per test process: like in the engine they live for the whole run.
#pragma once
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_resources.h"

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
} // namespace Lumbra::Test
