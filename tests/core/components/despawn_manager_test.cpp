// Despawn components on real entities: the timer runs only in play mode, at most 32 entities go a
// frame, out-of-view despawning follows the first view's frustum test, occlusion and disabled
// nodes, and parents due with their children are destroyed once.
#include "core/components/despawn_manager.h"

#include "core/builtin_game_states.h"
#include "core/components/frustum_manager.h"
#include "core/game_state.h"
#include "core/resource_registry.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "tests/core/components/gameplay_managers.h"

#include <gtest/gtest.h>

namespace Lumbra::Core::Components
{
namespace
{
namespace Despawns = DespawnManager;
namespace Entities = EntityManager;
namespace Nodes = NodeManager;

class DespawnTest : public Lumbra::Test::GameplayTest
{
protected:
  // Game states are cleared before the base TearDown, so a test that registered the built-in
  // states leaves none behind for the next test.
  void TearDown() override
  {
    clear_game_states();
    GameplayTest::TearDown();
  }

  // Places an entity at `position` and gives it a despawn component set to `time` seconds and
  // `flags`. It returns the entity rather than the component because the checks go through entity
  // liveness.
  Ref make(float time, u8 flags, const glm::vec3& position = glm::vec3(0.0f))
  {
    const Ref entity = place("despawning", position);
    const Ref despawn = Despawns::create(entity);
    Despawns::set_time(despawn, time);
    Despawns::set_flags(despawn, flags);
    return entity;
  }
  static Ref node_of(Ref entity) { return Entities::get_node(entity); }
};

TEST_F(DespawnTest, TimerRunsOnlyWhilePlaying)
{
  const Ref entity = make(0.5f, Despawns::Flags::timed);
  register_builtin_game_states();
  set_game_state(LB_NAME("Editing"), 0); // no update of its own here: nothing advances
  for (int i = 0; i < 10; ++i)
    update_game_state(0.125f, false);
  EXPECT_TRUE(Entities::is_live(entity));
  // Elapsed still 0 after ten steps of 0.125 s shows the time under "Editing" is dropped, not
  // stored up for later.
  EXPECT_EQ(Despawns::get_elapsed(Despawns::get_component(entity)), 0.0f);

  // Under "Main" each step adds 0.125 s: three steps reach 0.375 s, which is below 0.5 s, and the
  // fourth reaches 0.5 s and destroys the entity.
  set_game_state(LB_NAME("Main"), 0);
  for (int i = 0; i < 3; ++i)
    update_game_state(0.125f, false);
  EXPECT_TRUE(Entities::is_live(entity)) << "0.375 s";
  update_game_state(0.125f, false);
  EXPECT_FALSE(Entities::is_live(entity)) << "0.5 s";
}

TEST_F(DespawnTest, AtMost32EntitiesGoInOneFrame)
{
  for (int i = 0; i < 40; ++i)
    make(0.1f, Despawns::Flags::timed);
  const u32 before = Entities::get_num_active();
  // First update: all 40 are at 0.05 of 0.1 s and none is due. Second: all 40 reach 0.1 s but only
  // 32 go. Third: with zero time the remaining 8 go, so the entities left over stay due without
  // more time.
  Despawns::update_despawns(0.05f);
  EXPECT_EQ(Entities::get_num_active(), before);
  Despawns::update_despawns(0.05f);
  EXPECT_EQ(Entities::get_num_active(), before - 32);
  Despawns::update_despawns(0.0f);
  EXPECT_EQ(Entities::get_num_active(), before - 40);
  EXPECT_EQ(Despawns::get_num_active(), 0u);
}

// With neither the timed nor the out_of_view flag, the 100 s time is never waited for.
TEST_F(DespawnTest, WithoutFlagsTheEntityGoesOnTheFirstUpdate)
{
  const Ref entity = make(100.0f, 0);
  Despawns::update_despawns(0.0f);
  EXPECT_FALSE(Entities::is_live(entity));
}

TEST_F(DespawnTest, OutOfViewDespawnFollowsTheFirstView)
{
  const Renderer::CameraView view = Renderer::fallback_camera_view(16.0f / 9.0f); // looks at the origin
  const Ref entity = make(0.0f, Despawns::Flags::out_of_view);
  // A fresh frustum test each frame keeps the entity at the origin in view, so five updates leave
  // it live.
  for (int frame = 0; frame < 5; ++frame)
  {
    FrustumManager::test_first_view(view);
    Despawns::update_despawns(0.1f);
  }
  ASSERT_TRUE(Entities::is_live(entity)) << "stays while in view";

  const Ref node = node_of(entity);
  Nodes::set_local_position(node, glm::vec3(0.0f, 0.0f, 400.0f)); // behind the camera
  Nodes::update_transforms(&node, 1);
  // Despawning reads visibility from the last frustum test, so moving the node changes nothing
  // until test_first_view runs again.
  Despawns::update_despawns(0.1f);
  EXPECT_TRUE(Entities::is_live(entity)) << "the last test still saw it";
  FrustumManager::test_first_view(view);
  Despawns::update_despawns(0.1f);
  EXPECT_FALSE(Entities::is_live(entity));
}

TEST_F(DespawnTest, OccludedAndDisabledNodesCountAsOutOfView)
{
  const Renderer::CameraView view = Renderer::fallback_camera_view(1.0f);
  const Ref occluded = make(0.0f, Despawns::Flags::out_of_view);
  const Ref disabled = make(0.0f, Despawns::Flags::out_of_view);
  // The disabled node sits in the frustum like the other one but still counts as out of view.
  Nodes::set_flags(node_of(disabled), Nodes::NodeFlags::disabled);

  // Occlusion results arrive late: a node just in view is still taken as visible.
  FrustumManager::test_first_view(view);
  Nodes::set_occluded(node_of(occluded), true);
  // Here the disabled entity goes on the first update, while the occluded one stays.
  Despawns::update_despawns(0.1f);
  EXPECT_TRUE(Entities::is_live(occluded));
  EXPECT_FALSE(Entities::is_live(disabled));
  // Once the node has been in view for occlusion_grace_frames frames with occlusion set, the next
  // update takes it as out of view.
  for (u32 frame = 0; frame < Nodes::occlusion_grace_frames; ++frame)
  {
    FrustumManager::test_first_view(view);
    Nodes::set_occluded(node_of(occluded), true);
  }
  EXPECT_GE(Nodes::get_in_view_frames(node_of(occluded)), Nodes::occlusion_grace_frames);
  Despawns::update_despawns(0.1f);
  EXPECT_FALSE(Entities::is_live(occluded));
}

// Parent and child are due at once with no flags. The grandchild is timed at 5 s and not due, yet
// it goes with its ancestors.
TEST_F(DespawnTest, DueParentAndDueChildAreDestroyedOnce)
{
  const Ref parent = make(0.0f, 0);
  const Ref child = make(0.0f, 0);
  const Ref grandchild = make(5.0f, Despawns::Flags::timed);
  ASSERT_TRUE(Nodes::attach(node_of(child), node_of(parent)));
  ASSERT_TRUE(Nodes::attach(node_of(grandchild), node_of(child)));
  const u32 before = Entities::get_num_active();
  Despawns::update_despawns(0.1f);
  EXPECT_FALSE(Entities::is_live(parent));
  EXPECT_FALSE(Entities::is_live(child));
  EXPECT_FALSE(Entities::is_live(grandchild)) << "descendants go with their entity";
  // A drop of exactly 3 shows that no entity is destroyed twice, even though the child is due
  // itself and also a descendant of the due parent.
  EXPECT_EQ(Entities::get_num_active(), before - 3);
  EXPECT_EQ(Despawns::get_num_active(), 0u);
}
} // namespace
} // namespace Lumbra::Core::Components
