// The gameplay component managers for a test's scope: each one that is not running yet starts and
// is shut down again at the end, so tests can run in any order and alone. GameplayTest adds a
// physics world, the voxel shapes and the entities a test places.
#pragma once
#include "core/components/camera_controller_manager.h"
#include "core/components/component_registry.h"
#include "core/components/custom_data_manager.h"
#include "core/components/despawn_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/flipbook_animation_manager.h"
#include "core/components/kill_plane_manager.h"
#include "core/components/light_manager.h"
#include "core/components/node_manager.h"
#include "core/components/particle_manager.h"
#include "core/components/post_effect_volume_manager.h"
#include "core/components/sound_manager.h"
#include "core/components/text_manager.h"
#include "core/plugins/script_manager.h"
#include "core/resource_registry.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/core/physics/physics_test_world.h"

#include <glm/gtc/quaternion.hpp>

#include <vector>

namespace Lumbra::Test
{
// Starts, for its own lifetime, each gameplay component manager that is not registered yet. On
// destruction it shuts down only the ones it started, newest first.
class ScopedGameplayManagers
{
public:
  ScopedGameplayManagers()
  {
    using namespace Core::Components;
    // Entity and Node are started only when absent and are never recorded in started, so they stay
    // up after this object is gone. They are started before every other manager in this list.
    if (!Core::get_component_operations(Core::Name("Entity")))
      EntityManager::init();
    if (!Core::get_component_operations(Core::Name("Node")))
      NodeManager::init();
    start("PostEffectVolume", &PostEffectVolumeManager::init, &PostEffectVolumeManager::shutdown);
    start("CameraController", &CameraControllerManager::init, &CameraControllerManager::shutdown);
    start("Light", &LightManager::init, &LightManager::shutdown);
    start("Sound", &SoundManager::init, &SoundManager::shutdown);
    start("Particle", &ParticleManager::init, &ParticleManager::shutdown);
    start("Script", &Core::ScriptManager::init, &Core::ScriptManager::shutdown);
    start("CustomData", &CustomDataManager::init, &CustomDataManager::shutdown);
    start("KillPlane", &KillPlaneManager::init, &KillPlaneManager::shutdown);
    start("Text", &TextManager::init, &TextManager::shutdown);
    start("FlipbookAnimation", &FlipbookAnimationManager::init, &FlipbookAnimationManager::shutdown);
    start("Despawn", &DespawnManager::init, &DespawnManager::shutdown);
  }
  ~ScopedGameplayManagers()
  {
    // Going in reverse starting order means each manager goes down before the ones that were
    // started ahead of it.
    for (auto it = started.rbegin(); it != started.rend(); ++it)
      (*it)();
  }
  // A copy would hold the same shutdown list, so the recorded shutdowns would run twice.
  ScopedGameplayManagers(const ScopedGameplayManagers&) = delete;
  ScopedGameplayManagers& operator=(const ScopedGameplayManagers&) = delete;

private:
  // A type already registered under this name was started elsewhere, so it is neither started nor
  // shut down here. This lets nested scopes and managers left running by earlier tests coexist.
  void start(const char* type, void (*init)(), void (*shutdown)())
  {
    if (Core::get_component_operations(Core::Name(type)))
      return;
    init();
    started.push_back(shutdown);
  }
  // Shutdown functions of the managers this object started, kept in starting order.
  std::vector<void (*)()> started;
};

class GameplayTest : public Core::Test::PhysicsTest
{
protected:
  // As a member, it is constructed before SetUp runs and destroyed after TearDown, so the gameplay
  // managers outlive every entity a test places.
  ScopedGameplayManagers managers;
  std::vector<Core::Ref> entities; // destroyed at the end
  // True only when SetUp started the voxel shape component manager, so TearDown never shuts down
  // one it did not start. The voxel shape resources are started when absent but are not shut down
  // here.
  bool started_shapes = false;

  void SetUp() override
  {
    PhysicsTest::SetUp();
    if (!Core::get_resource_operations(Core::Name("VoxelShape")))
      Core::Voxels::VoxelShapeResources::init();
    if (!Core::get_component_operations(Core::Name("VoxelShape")))
    {
      Core::Voxels::VoxelShapeManager::init();
      started_shapes = true;
    }
  }
  void TearDown() override
  {
    // Entities are destroyed first, while the shape manager and the physics world are still
    // running.
    Core::Components::EntityManager::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    if (started_shapes)
      Core::Voxels::VoxelShapeManager::shutdown();
    PhysicsTest::TearDown();
  }

  // A new entity placed as given, its transform up to date.
  Core::Ref place(const char* name, const glm::vec3& position,
                  const glm::quat& orientation = glm::quat(1.0f, 0.0f, 0.0f, 0.0f))
  {
    using namespace Core::Components;
    const Core::Ref entity = EntityManager::create_entity(Core::Name(name));
    // Recorded so that TearDown destroys it.
    entities.push_back(entity);
    const Core::Ref node = EntityManager::get_node(entity);
    NodeManager::set_local_position(node, position);
    NodeManager::set_local_orientation(node, orientation);
    // Only this one node is updated, so its world transform reflects the new position and
    // orientation before the caller reads it.
    NodeManager::update_transforms(&node, 1);
    return entity;
  }
};
} // namespace Lumbra::Test
