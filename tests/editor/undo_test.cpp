// The editor's undo history on real components: one step per interaction, undo and redo through
// the component's property access, the bound on its length, the start over after a world load,
// and steps whose entity is gone.
#include "editor/undo.h"

#include "core/components/variant.h"
#include "tests/editor/inspector_fixture.h"
#include "tests/test_support.h"

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Variant;
namespace Undo = Editor::Undo;

Variant number(float value)
{
  return Variant::of(Core::ValueTypes::float_type(), value);
}

class UndoTest : public InspectorWorldTest
{
protected:
  Undo::Target radius_of(Core::Ref entity) const
  {
    return Undo::Target{Undo::Target::Kind::component, Name("Light"), entity, Name("radius"), 0};
  }
  // An edit as the inspector makes it: applied, then recorded.
  void edit(const Undo::Target& target, float value, u32 interaction)
  {
    const Variant before = Undo::read(target);
    ASSERT_TRUE(Undo::apply(target, number(value)));
    Undo::record(target, before, number(value), interaction);
  }
};

TEST_F(UndoTest, ADragIsOneStepThatUndoesAndRedoes)
{
  const float start = radius(lamp);
  for (float value : {start + 1.0f, start + 2.0f, start + 3.0f})
    edit(radius_of(lamp), value, 77); // one drag over three frames
  Undo::end_frame(0);                 // released
  edit(radius_of(lamp), start + 10.0f, 0);
  EXPECT_EQ(Undo::undo_count(), 2u);

  ASSERT_TRUE(Undo::undo());
  EXPECT_FLOAT_EQ(radius(lamp), start + 3.0f);
  ASSERT_TRUE(Undo::undo());
  EXPECT_FLOAT_EQ(radius(lamp), start);
  EXPECT_FALSE(Undo::undo());
  ASSERT_TRUE(Undo::redo());
  EXPECT_FLOAT_EQ(radius(lamp), start + 3.0f);
  // A new edit drops what was undone.
  edit(radius_of(lamp), 1.0f, 0);
  EXPECT_EQ(Undo::redo_count(), 0u);
  EXPECT_FALSE(Undo::redo());

  // The same widget grabbed again after a release starts a new step.
  Undo::clear();
  edit(radius_of(lamp), 2.0f, 77);
  Undo::end_frame(0);
  edit(radius_of(lamp), 3.0f, 77);
  EXPECT_EQ(Undo::undo_count(), 2u);
}

TEST_F(UndoTest, NodePropertiesMoveTheNodeBack)
{
  namespace Nodes = Core::Components::NodeManager;
  const Undo::Target position{Undo::Target::Kind::component, Name("Node"), crate, Name("Position"), 0};
  const Variant before = Undo::read(position);
  const Variant after = Variant::of(Core::ValueTypes::vec3(), glm::vec3(4.0f, 5.0f, 6.0f));
  ASSERT_TRUE(Undo::apply(position, after));
  Undo::record(position, before, after, 0);
  Nodes::update();
  const Core::Ref node = Core::Components::EntityManager::get_node(crate);
  EXPECT_EQ(Nodes::get_world_position(node), glm::vec3(4.0f, 5.0f, 6.0f));
  ASSERT_TRUE(Undo::undo());
  Nodes::update();
  EXPECT_EQ(Nodes::get_world_position(node), glm::vec3(0.0f));
}

TEST_F(UndoTest, TheHistoryIsBoundedAndStartsOverWithAWorld)
{
  const float start = radius(lamp);
  const u32 edits = Undo::capacity + 44;
  for (u32 i = 1; i <= edits; ++i)
    edit(radius_of(lamp), start + float(i), 0);
  EXPECT_EQ(Undo::undo_count(), Undo::capacity);
  while (Undo::undo())
  {
  }
  // The oldest 44 steps left: undoing everything reaches the value after the 44th edit.
  EXPECT_FLOAT_EQ(radius(lamp), start + 44.0f);

  edit(radius_of(lamp), 1.0f, 0);
  Undo::end_frame(0);
  EXPECT_EQ(Undo::undo_count(), 1u);
  Core::Components::World::unload_world();
  Undo::end_frame(0);
  EXPECT_EQ(Undo::undo_count(), 0u);
  EXPECT_EQ(Undo::redo_count(), 0u);
}

TEST_F(UndoTest, AStepWhoseEntityIsGoneIsDroppedWithAWarning)
{
  edit(radius_of(lamp), 42.0f, 0);
  Core::Components::EntityManager::destroy_entities(&lamp, 1);
  const LogMark mark;
  EXPECT_FALSE(Undo::undo());
  EXPECT_TRUE(mark.warned("was not applied")) << mark.joined_warnings();
  EXPECT_EQ(Undo::undo_count(), 0u);
  EXPECT_EQ(Undo::redo_count(), 0u);
}
} // namespace
} // namespace Lumbra::Test
