// The entity inspector on real components: its cache follows the selection and lists what the
// files hold, rows filter without regard to case, and a value dragged in the window changes the
// component and comes back with one undo.
#include "editor/entity_inspector.h"

#include "tests/editor/inspector_fixture.h"
#include "tests/editor/ui_frame.h"
#include "tests/test_support.h"

#include <algorithm>
#include <string>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
namespace EntityInspector = Editor::EntityInspector;
namespace Selection = Editor::Selection;
namespace Undo = Editor::Undo;

const ImVec2 window_position{100.0f, 50.0f};
const ImVec2 window_size{400.0f, 600.0f};

void draw_inspector()
{
  ImGui::SetNextWindowPos(window_position, ImGuiCond_Always);
  ImGui::SetNextWindowSize(window_size, ImGuiCond_Always);
  bool open = true;
  EntityInspector::draw_entity_inspector(&open);
  Undo::end_frame(ImGui::GetActiveID());
}

// "type:property=shown type" for every cached row, in order.
std::vector<std::string> cached_rows()
{
  std::vector<std::string> rows;
  for (const EntityInspector::CachedComponent& component : EntityInspector::cached_components())
    for (const EntityInspector::CachedProperty& property : component.properties)
      rows.push_back(std::string(component.type.text()) + ":" + property.name.text() + "=" +
                     property.type_name);
  return rows;
}

bool has_row(const std::string& row)
{
  const std::vector<std::string> rows = cached_rows();
  return std::find(rows.begin(), rows.end(), row) != rows.end();
}

class EntityInspectorTest : public InspectorWorldTest
{
protected:
  void TearDown() override
  {
    EntityInspector::set_filter("");
    InspectorWorldTest::TearDown();
  }
  UiFrame ui;
};

TEST_F(EntityInspectorTest, TheCacheFollowsTheSelectionAndTheEntity)
{
  ui.frame(draw_inspector);
  EXPECT_FALSE(EntityInspector::cached_entity().valid());
  EXPECT_TRUE(UiFrame::window_shown("###entity_inspector"));

  Selection::select(lamp);
  ui.frame(draw_inspector);
  EXPECT_EQ(EntityInspector::cached_entity(), lamp);
  for (const char* row : {"Node:Position=vec3", "Node:Orientation=rotation", "Node:Size=vec3",
                          "Light:radius=float", "Light:color=vec3", "Light:iesProfileName=name"})
    EXPECT_TRUE(has_row(row)) << row;
  EXPECT_FALSE(has_row("Node:WorldPosition=vec3")) << "world values are not edited";

  Selection::select(crate);
  ui.frame(draw_inspector);
  EXPECT_EQ(EntityInspector::cached_components().size(), 1u);
  // A component added later shows after a refresh.
  Core::Components::LightManager::create(crate);
  ui.frame(draw_inspector);
  EXPECT_EQ(EntityInspector::cached_components().size(), 1u);
  EntityInspector::refresh_cache();
  EXPECT_EQ(EntityInspector::cached_components().size(), 2u);

  // An entity that goes leaves the cache in the next frame.
  Core::Components::EntityManager::destroy_entities(&crate, 1);
  ui.frame(draw_inspector);
  EXPECT_FALSE(EntityInspector::cached_entity().valid());
  EXPECT_TRUE(EntityInspector::cached_components().empty());
}

TEST(EntityInspectorRows, FilterIgnoresCaseAndTypesShowTheirNames)
{
  struct Case
  {
    const char* label;
    const char* filter;
    bool shown;
  };
  const Case cases[] = {
      {"radius", "", true},          {"radius", "RAD", true},          {"Shadow Intensity", "intens", true},
      {"radius", "radiuses", false}, {"Fog Intensity", "fogi", false}, {"color", "x", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(EntityInspector::filter_matches(c.label, c.filter), c.shown) << c.label << " / " << c.filter;

  namespace Types = Core::ValueTypes;
  EXPECT_EQ(EntityInspector::shown_type_name(Types::vec2()), "vec2");
  EXPECT_EQ(EntityInspector::shown_type_name(Types::ivec3()), "ivec3");
  EXPECT_EQ(EntityInspector::shown_type_name(Types::uvec4()), "uvec4");
  EXPECT_EQ(EntityInspector::shown_type_name(Types::quat()), "rotation");
  EXPECT_EQ(EntityInspector::shown_type_name(Types::float_type()), "float");
  EXPECT_EQ(EntityInspector::shown_type_name(Types::name_type()), "name");
}

TEST_F(EntityInspectorTest, ADragInTheWindowChangesTheLightAndOneUndoTakesItBack)
{
  Selection::select(lamp);
  // Only the radius row stays; the categories' headers are above it.
  EntityInspector::set_filter("radius");
  ui.frame(draw_inspector);
  ui.frame(draw_inspector);
  const float start = radius(lamp);
  ImGuiIO& io = ImGui::GetIO();
  // The row is found from below: the lowest place in the widget column where a drag to the right
  // changes the radius.
  const float x = window_position.x + window_size.x * 0.75f;
  bool changed = false;
  for (float y = window_position.y + window_size.y - 10.0f; y > window_position.y && !changed; y -= 4.0f)
  {
    io.MousePos = ImVec2(x, y);
    ui.frame(draw_inspector);
    io.MouseDown[0] = true;
    ui.frame(draw_inspector);
    for (int step = 1; step <= 5; ++step)
    {
      io.MousePos = ImVec2(x + 10.0f * float(step), y);
      ui.frame(draw_inspector);
    }
    io.MouseDown[0] = false;
    ui.frame(draw_inspector);
    ui.frame(draw_inspector);
    changed = radius(lamp) != start;
  }
  ASSERT_TRUE(changed) << "no widget in the window changed the radius";
  EXPECT_GT(radius(lamp), start);
  EXPECT_EQ(Undo::undo_count(), 1u) << "a drag over several frames is one step";
  ASSERT_TRUE(Undo::undo());
  EXPECT_FLOAT_EQ(radius(lamp), start);
  const float dragged = (Undo::redo(), radius(lamp));
  EXPECT_GT(dragged, start);
}
} // namespace
} // namespace Lumbra::Test
