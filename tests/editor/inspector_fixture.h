// A small world for the inspectors' tests: the entity and node managers, lights, a root with two
// entities ("lamp" with a light, "crate" without), and the selection cleared around each test.
#pragma once

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/light_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "editor/selection.h"
#include "editor/undo.h"

#include <gtest/gtest.h>

namespace Lumbra::Test
{
class InspectorWorldTest : public ::testing::Test
{
protected:
  // The entity and node managers are initialized only when their component operations are not yet
  // registered, so later tests in the same process do not initialize them again. The light manager
  // is initialized on every SetUp and shut down in TearDown.
  void SetUp() override
  {
    namespace Entities = Core::Components::EntityManager;
    if (!Core::get_component_operations(Core::Name("Entity")))
      Entities::init();
    if (!Core::get_component_operations(Core::Name("Node")))
      Core::Components::NodeManager::init();
    Core::Components::LightManager::init();
    // Unloading first drops anything an earlier test left in the world before a fresh root is
    // made. The root must exist before add, which attaches under it.
    Core::Components::World::unload_world();
    Core::Components::World::create_world_root();
    lamp = add("lamp");
    // Only lamp gets a light component; crate stays without one, so tests can compare the two.
    Core::Components::LightManager::create(lamp);
    crate = add("crate");
    Editor::Selection::clear();
    Editor::Undo::clear();
  }
  void TearDown() override
  {
    Editor::Selection::clear();
    Editor::Undo::clear();
    // The world is unloaded while the light manager still runs, and only then is the light manager
    // shut down.
    Core::Components::World::unload_world();
    Core::Components::LightManager::shutdown();
  }

  // Creates an entity under the given name and attaches its node beneath the world root's node. It
  // needs create_world_root to have run.
  static Core::Ref add(const char* name)
  {
    namespace Entities = Core::Components::EntityManager;
    const Core::Ref entity = Entities::create_entity(Core::Name(name));
    Core::Components::NodeManager::attach(Entities::get_node(entity),
                                          Entities::get_node(Core::Components::World::get_world_root()));
    return entity;
  }
  // Reads the "radius" property of the entity's light component as a float, so the entity must
  // have a light, as lamp does.
  static float radius(Core::Ref entity)
  {
    return Core::Components::LightManager::get_property(Core::Components::LightManager::get_component(entity),
                                                        "radius")
        .as<float>();
  }

  Core::Ref lamp;
  Core::Ref crate;
};
} // namespace Lumbra::Test
