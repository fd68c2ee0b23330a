// The gameplay component managers for a test's scope: each one that is not running yet starts and
// is shut down again at the end, so tests can run in any order and alone.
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

#include <vector>

namespace Lumbra::Test
{
class ScopedGameplayManagers
{
public:
  ScopedGameplayManagers()
  {
    using namespace Core::Components;
    if (!Core::get_component_operations(Core::Name("Entity")))
      EntityManager::init();
    if (!Core::get_component_operations(Core::Name("Node")))
      NodeManager::init();
    start("PostEffectVolume", &PostEffectVolumeManager::init, &PostEffectVolumeManager::shutdown);
    start("CameraController", &CameraControllerManager::init, &CameraControllerManager::shutdown);
    start("Light", &LightManager::init, &LightManager::shutdown);
    start("Sound", &SoundManager::init, &SoundManager::shutdown);
    start("Particle", &ParticleManager::init, &ParticleManager::shutdown);
    start("CustomData", &CustomDataManager::init, &CustomDataManager::shutdown);
    start("KillPlane", &KillPlaneManager::init, &KillPlaneManager::shutdown);
    start("Text", &TextManager::init, &TextManager::shutdown);
    start("FlipbookAnimation", &FlipbookAnimationManager::init, &FlipbookAnimationManager::shutdown);
    start("Despawn", &DespawnManager::init, &DespawnManager::shutdown);
  }
  ~ScopedGameplayManagers()
  {
    for (auto it = started.rbegin(); it != started.rend(); ++it)
      (*it)();
  }
  ScopedGameplayManagers(const ScopedGameplayManagers&) = delete;
  ScopedGameplayManagers& operator=(const ScopedGameplayManagers&) = delete;

private:
  void start(const char* type, void (*init)(), void (*shutdown)())
  {
    if (Core::get_component_operations(Core::Name(type)))
      return;
    init();
    started.push_back(shutdown);
  }
  std::vector<void (*)()> started;
};
} // namespace Lumbra::Test
