// The editor camera on a world's "editing_camera": it becomes the active camera (getting a camera
// component when it has none) and hands the game's camera back; framing looks at an entity along
// the fixed diagonal from outside its bounds; the axis views flip on a second press.
#include "core/components/camera_manager.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "editor/editor_camera.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace Cameras = Core::Components::CameraManager;
namespace World = Core::Components::World;
namespace EditorCamera = Editor::EditorCamera;

// The Entity and Node managers are initialised only if not yet registered, since they outlive a
// single test. The camera manager is initialised in every SetUp and shut down in every TearDown.
class EditorCameraTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Core::get_component_operations(Name("Entity")))
      Entities::init();
    if (!Core::get_component_operations(Name("Node")))
      Nodes::init();
    Cameras::init();
    // Clears any world left by an earlier test before the new root is created.
    World::unload_world();
    root = World::create_world_root();
    // Only game_camera gets a camera component and becomes active. editing_camera has none, so
    // activate must add one.
    game_camera = Cameras::create(add("game_camera", {0.0f, 5.0f, 5.0f}));
    Cameras::set_active_camera(game_camera);
    add("editing_camera", {0.0f, 30.0f, 56.0f});
    target = add("target", {10.0f, 0.0f, -4.0f});
  }
  void TearDown() override
  {
    EditorCamera::deactivate();
    World::unload_world();
    Cameras::shutdown();
  }
  // Creates an entity under the root, sets its local position and updates its transform, so its
  // world position can be read at once.
  Ref add(const char* name, const glm::vec3& position)
  {
    const Ref entity = Entities::create_entity(Name(name));
    const Ref node = Entities::get_node(entity);
    Nodes::attach(node, Entities::get_node(root));
    Nodes::set_local_position(node, position);
    Nodes::update_transforms(&node, 1);
    return entity;
  }
  // The cosine of the angle between two directions. The tests' threshold of 0.9999 allows roughly
  // 0.8 degrees.
  static float along(const glm::vec3& a, const glm::vec3& b)
  {
    return glm::dot(glm::normalize(a), glm::normalize(b));
  }

  Ref root;
  Ref game_camera;
  Ref target;
};

TEST_F(EditorCameraTest, TakesOverTheViewAndGivesItBack)
{
  ASSERT_TRUE(EditorCamera::activate());
  const Ref editing = Cameras::get_component(World::get_editor_camera());
  ASSERT_TRUE(Cameras::is_live(editing)) << "a camera component was added";
  EXPECT_EQ(Cameras::get_active_camera(), editing);
  EXPECT_FLOAT_EQ(Cameras::get_fov(editing), Cameras::get_fov(game_camera));
  EditorCamera::deactivate();
  EXPECT_EQ(Cameras::get_active_camera(), game_camera);
}

TEST_F(EditorCameraTest, FramingAndAxisViews)
{
  ASSERT_TRUE(EditorCamera::activate());
  EditorCamera::frame(target);
  // (-1, -1, -1) normalised: each component is 1 / sqrt(3).
  const glm::vec3 diagonal(-0.57735026f, -0.57735026f, -0.57735026f);
  EXPECT_GT(along(EditorCamera::get_forward(), diagonal), 0.9999f);
  const glm::vec3 to_target =
      Nodes::get_world_position(Entities::get_node(target)) - EditorCamera::get_position();
  EXPECT_GT(along(to_target, diagonal), 0.9999f) << "the target is straight ahead";
  // A distance above 1 checks that the camera stands back from the target rather than on it.
  EXPECT_GT(glm::length(to_target), 1.0f);

  struct Step
  {
    int axis;
    glm::vec3 forward;
  };
  // Each axis is pressed twice in a row. The first press looks along the negative axis and the
  // second flips to the positive one; 0, 1 and 2 are x, y and z.
  const Step steps[] = {{1, {0, -1, 0}}, {1, {0, 1, 0}},  {2, {0, 0, -1}},
                        {2, {0, 0, 1}},  {0, {-1, 0, 0}}, {0, {1, 0, 0}}};
  for (const Step& step : steps)
  {
    EditorCamera::toggle_axis_view(step.axis);
    EXPECT_GT(along(EditorCamera::get_forward(), step.forward), 0.9999f) << step.axis;
  }
}
} // namespace
} // namespace Lumbra::Test
