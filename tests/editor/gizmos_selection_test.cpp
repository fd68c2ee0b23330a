// The gizmos' drag arithmetic and the editor's selection on real nodes: snapping, axes seen
// end-on and parents scaled to zero never write a transform that is not finite; the selection
// loses entities however they are destroyed, and refuses to delete the world root or
// "editing_camera".
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "editor/gizmos.h"
#include "editor/selection.h"
#include "tests/test_support.h"

#include <glm/gtc/matrix_transform.hpp>
#include <gtest/gtest.h>

#include <cmath>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace World = Core::Components::World;
namespace Selection = Editor::Selection;

constexpr glm::vec2 display{800.0f, 600.0f};

// A camera 10 units in front of the origin on +z, looking at it.
glm::mat4 view_projection_from(const glm::vec3& eye)
{
  const glm::vec3 up = std::abs(eye.y) > 0.99f * glm::length(eye) ? glm::vec3(0, 0, -1) : glm::vec3(0, 1, 0);
  return glm::perspective(1.0f, display.x / display.y, 0.1f, 100.0f) * glm::lookAt(eye, glm::vec3(0.0f), up);
}

TEST(GizmoDrag, TranslationFollowsTheScreenAxisAndSnaps)
{
  const glm::mat4 front = view_projection_from({0.0f, 0.0f, 10.0f});
  glm::vec2 start =
      (glm::vec2(front * glm::vec4(0, 0, 0, 1)) / (front * glm::vec4(0, 0, 0, 1)).w * 0.5f + 0.5f) * display;
  const glm::vec4 one_x = front * glm::vec4(1, 0, 0, 1);
  const float pixels_per_unit = ((one_x.x / one_x.w) * 0.5f + 0.5f) * display.x - start.x;
  struct Case
  {
    const char* what;
    glm::vec3 eye;
    glm::vec3 axis;
    float drag_units; // along the screen's x, in world units of the x axis
    float step;
    bool accepted;
    glm::vec3 offset;
  };
  const Case cases[] = {
      {"free drag", {0, 0, 10}, {1, 0, 0}, 1.3f, 0.0f, true, {1.3f, 0, 0}},
      {"snapped to half units", {0, 0, 10}, {1, 0, 0}, 1.3f, 0.5f, true, {1.5f, 0, 0}},
      {"a drag across the axis moves nothing", {0, 0, 10}, {0, 1, 0}, 1.3f, 0.0f, true, {0, 0, 0}},
      {"the axis seen end-on is refused", {0, 0, 10}, {0, 0, 1}, 1.3f, 0.0f, false, {0, 0, 0}},
  };
  for (const Case& c : cases)
  {
    glm::vec3 offset(-7.0f);
    const bool accepted = Editor::Gizmos::translation_offset(
        view_projection_from(c.eye), display, glm::vec3(0.0f), c.axis, start,
        start + glm::vec2(c.drag_units * pixels_per_unit, 0.0f), c.step, offset);
    EXPECT_EQ(accepted, c.accepted) << c.what;
    if (accepted)
    {
      EXPECT_LT(glm::length(offset - c.offset), 1e-3f) << c.what;
    }
  }
}

TEST(GizmoDrag, RotationSnapsToItsStep)
{
  EXPECT_NEAR(Editor::Gizmos::rotation_angle(100.0f, 0.0f), 1.0f, 1e-5f);
  EXPECT_NEAR(Editor::Gizmos::rotation_angle(100.0f, 15.0f), glm::radians(60.0f), 1e-5f);
  EXPECT_NEAR(Editor::Gizmos::rotation_angle(-10.0f, 15.0f), 0.0f, 1e-6f);
  EXPECT_EQ(Editor::Gizmos::rotation_angle(std::nanf(""), 15.0f), 0.0f);
}

class EditorSelectionTest : public ::testing::Test
{
protected:
  void SetUp() override
  {
    if (!Core::get_component_operations(Name("Entity")))
      Entities::init();
    if (!Core::get_component_operations(Name("Node")))
      Nodes::init();
    World::unload_world();
    Selection::clear();
    root = World::create_world_root();
  }
  void TearDown() override
  {
    Selection::clear();
    World::unload_world();
  }
  Ref add(const char* name, Ref parent)
  {
    const Ref entity = Entities::create_entity(Name(name));
    Nodes::attach(Entities::get_node(entity), Entities::get_node(parent));
    return entity;
  }
  Ref root;
};

TEST_F(EditorSelectionTest, AParentScaledToZeroTakesNoPosition)
{
  const Ref parent = add("flat", root);
  const Ref child = add("child", parent);
  Nodes::set_local_size(Entities::get_node(parent), glm::vec3(1.0f, 0.0f, 1.0f));
  Ref node = Entities::get_node(parent);
  Nodes::update_transforms(&node, 1);
  glm::vec3 local(0.0f);
  EXPECT_FALSE(Editor::Gizmos::local_position_for(Entities::get_node(child), {1.0f, 2.0f, 3.0f}, local));
  Nodes::set_local_size(Entities::get_node(parent), glm::vec3(2.0f));
  Nodes::set_local_position(Entities::get_node(parent), glm::vec3(1.0f, 0.0f, 0.0f));
  Nodes::update_transforms(&node, 1);
  ASSERT_TRUE(Editor::Gizmos::local_position_for(Entities::get_node(child), {3.0f, 2.0f, 0.0f}, local));
  EXPECT_LT(glm::length(local - glm::vec3(1.0f, 1.0f, 0.0f)), 1e-5f);
}

TEST_F(EditorSelectionTest, DestroyedEntitiesLeaveTheSelectionAndTheRootStays)
{
  const Ref rock = add("rock", root);
  Selection::select(rock);
  Entities::destroy_entities(&rock, 1);
  Selection::drop_destroyed();
  EXPECT_FALSE(Selection::primary().valid());

  // The root and the editor camera are refused; their selection stays.
  Selection::select(root);
  LogMark mark;
  EXPECT_FALSE(Selection::delete_primary());
  EXPECT_TRUE(Entities::is_live(root));
  EXPECT_EQ(Selection::primary(), root);

  // A clone becomes the selection; deleting it removes it from the selection as well.
  const Ref tree = add("tree", root);
  add("leaf", tree);
  Selection::select(tree);
  const Ref copy = Selection::clone_primary();
  ASSERT_TRUE(copy.valid());
  EXPECT_NE(copy, tree);
  EXPECT_EQ(Selection::primary(), copy);
  EXPECT_EQ(Nodes::get_parent(Entities::get_node(copy)), Entities::get_node(root));
  EXPECT_TRUE(Selection::delete_primary());
  EXPECT_FALSE(Entities::is_live(copy));
  EXPECT_FALSE(Selection::primary().valid());
  EXPECT_TRUE(Entities::is_live(tree));

  // A world unloaded under the selection empties it.
  Selection::select(tree);
  World::unload_world();
  Selection::drop_destroyed();
  EXPECT_TRUE(Selection::entities().empty());
}
} // namespace
} // namespace Lumbra::Test
