// The world inspector on a real world, driven by the mouse and keyboard in headless interface
// frames: which rows the tree and the filtered list show, spawned subtrees, reparenting by drag
// and drop (and the refused cycle), and the context menu's new entities, components, rename and remove.
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/game_state.h"
#include "editor/property_metadata.h"
#include "editor/selection.h"
#include "editor/world_inspector.h"
#include "tests/editor/ui_frame.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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
namespace Inspector = Editor::WorldInspector;

void draw()
{
  // Where the editor's layout puts it.
  ImGui::SetNextWindowPos(ImVec2(10.0f, 120.0f), ImGuiCond_FirstUseEver);
  ImGui::SetNextWindowSize(ImVec2(300.0f, 500.0f), ImGuiCond_FirstUseEver);
  Inspector::draw_world_inspector(nullptr);
}

class WorldInspectorTest : public ::testing::Test
{
protected:
  UiFrame ui;

  void SetUp() override
  {
    if (!Core::get_component_operations(Name("Entity")))
      Entities::init();
    if (!Core::get_component_operations(Name("Node")))
      Nodes::init();
    World::unload_world();
    World::create_world_root();
    Selection::clear();
    Inspector::set_filter("");
    Inspector::set_show_spawned_nodes(false);
  }
  void TearDown() override
  {
    Core::set_game_state(Name(), 0);
    Selection::clear();
    Inspector::set_filter("");
    Inspector::set_show_spawned_nodes(false);
    World::unload_world();
  }

  static Ref add(const char* name, Ref parent)
  {
    const Ref entity = Entities::create_entity(Name(name));
    Nodes::attach(Entities::get_node(entity), Entities::get_node(parent));
    return entity;
  }
  static Ref node(Ref entity) { return Entities::get_node(entity); }
  static bool listed(Ref entity)
  {
    const std::vector<Ref>& rows = Inspector::listed_nodes();
    return std::find(rows.begin(), rows.end(), node(entity)) != rows.end();
  }
  static ImVec2 center(Ref entity)
  {
    const Inspector::RowRect rect = Inspector::row_rect(node(entity));
    return ImVec2((rect.min_x + rect.max_x) * 0.5f, (rect.min_y + rect.max_y) * 0.5f);
  }
  // The open/close arrow at the start of the row.
  static ImVec2 arrow(Ref entity)
  {
    const Inspector::RowRect rect = Inspector::row_rect(node(entity));
    return ImVec2(rect.min_x + 6.0f, (rect.min_y + rect.max_y) * 0.5f);
  }

  // Moves the mouse over the window, a few pixels a frame, until the item with that id is hovered.
  // False when no place in the window hovers it.
  bool hover_item(ImGuiWindow* window, ImGuiID id)
  {
    if (!window)
      return false;
    ImGuiIO& io = ImGui::GetIO();
    // The window's rectangle is read anew each frame: a popup that just opened still sizes itself.
    for (float dy = 2.0f; dy < window->Size.y; dy += 3.0f)
      for (float dx = 10.0f; dx < window->Size.x; dx += 8.0f)
      {
        io.MousePos = ImVec2(window->Pos.x + dx, window->Pos.y + dy);
        ui.frame(draw);
        if (GImGui->HoveredId == id)
          return true;
      }
    return false;
  }
  bool click_item(ImGuiWindow* window, ImGuiID id)
  {
    if (!hover_item(window, id))
      return false;
    ui.click(ImGui::GetIO().MousePos, draw);
    return true;
  }
  static ImGuiWindow* top_popup()
  {
    return GImGui->OpenPopupStack.empty() ? nullptr : GImGui->OpenPopupStack.back().Window;
  }
  bool click_in_inspector(const char* id)
  {
    ImGuiWindow* window = ImGui::FindWindowByName("###world_inspector");
    return window && click_item(window, ImHashStr(id, 0, window->ID));
  }
  bool click_in_popup(const char* label)
  {
    ImGuiWindow* popup = top_popup();
    return popup && click_item(popup, ImHashStr(label, 0, popup->ID));
  }
  // Hovers the sub-menu of the open popup, then clicks the item in the sub-menu it opened.
  bool pick_in_menu(const char* menu, const char* label)
  {
    ImGuiWindow* popup = top_popup();
    if (!popup || !hover_item(popup, ImHashStr(menu, 0, popup->ID)))
      return false;
    ui.frame(draw);
    ui.frame(draw);
    ImGuiWindow* sub_menu = top_popup();
    return sub_menu != popup && click_item(sub_menu, ImHashStr(label, 0, sub_menu->ID));
  }
  void right_click(ImVec2 at)
  {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = at;
    ui.frame(draw);
    io.MouseDown[1] = true;
    ui.frame(draw);
    io.MouseDown[1] = false;
    ui.frame(draw);
  }
  // Press on one point, move to the other over a few frames, release there.
  void drag(ImVec2 from, ImVec2 to)
  {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = from;
    ui.frame(draw);
    io.MouseDown[0] = true;
    ui.frame(draw);
    for (int step = 1; step <= 6; ++step)
    {
      const float t = float(step) / 6.0f;
      io.MousePos = ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t);
      ui.frame(draw);
    }
    ui.frame(draw);
    io.MouseDown[0] = false;
    ui.frame(draw);
    ui.frame(draw);
  }
};

TEST_F(WorldInspectorTest, TreeListsOpenRowsAndAFilterListsMatchingNamesFlat)
{
  const Ref root = World::get_world_root();
  const Ref abc = add("abc", root);
  const Ref inner = add("inner", abc);
  const Ref xyz = add("xyz", root);

  // The root starts open, other rows closed: closed rows hide their children. The arrow closes
  // and opens one row, "Expand all nodes." opens every row.
  ui.frame(draw);
  EXPECT_TRUE(listed(root));
  EXPECT_TRUE(listed(abc));
  EXPECT_TRUE(listed(xyz));
  EXPECT_FALSE(listed(inner));
  ui.click(arrow(root), draw);
  ui.frame(draw);
  EXPECT_FALSE(listed(abc));
  ui.click(arrow(root), draw);
  ui.frame(draw);
  EXPECT_TRUE(listed(abc));
  ASSERT_TRUE(click_in_inspector("###world_expand_all"));
  ui.frame(draw);
  EXPECT_TRUE(listed(inner));
  const std::vector<Ref> tree(Inspector::listed_nodes());
  const auto at = [&](Ref entity)
  { return std::find(tree.begin(), tree.end(), node(entity)) - tree.begin(); };
  EXPECT_LT(at(root), at(abc));
  EXPECT_LT(at(abc), at(inner)) << "depth first: a child right below its parent";
  EXPECT_LT(at(inner), at(xyz));
  ASSERT_TRUE(click_in_inspector("###world_collapse_all"));
  ui.frame(draw);
  EXPECT_TRUE(listed(root));
  EXPECT_FALSE(listed(abc));

  // With a filter the list is flat and case-sensitive, whatever rows are closed.
  ASSERT_TRUE(click_in_inspector("###world_filter"));
  ui.type("b", draw);
  ui.press(SDL_SCANCODE_RETURN, draw);
  EXPECT_STREQ(Inspector::get_filter(), "b");
  EXPECT_TRUE(listed(abc));
  EXPECT_FALSE(listed(root));
  struct Case
  {
    const char* filter;
    bool abc, inner, xyz;
  };
  const Case cases[] = {
      {"b", true, false, false},
      {"B", false, false, false},
      {"inner", false, true, false},
      {"z", false, false, true},
  };
  for (const Case& c : cases)
  {
    Inspector::set_filter(c.filter);
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_EQ(listed(abc), c.abc) << c.filter;
    EXPECT_EQ(listed(inner), c.inner) << c.filter;
    EXPECT_EQ(listed(xyz), c.xyz) << c.filter;
    EXPECT_FALSE(listed(root)) << c.filter;
  }
}

TEST_F(WorldInspectorTest, SpawnedSubtreesShowOnlyWithTheSetting)
{
  const Ref root = World::get_world_root();
  const Ref kept = add("kept", root);
  Core::push_game_state(LB_NAME("Main"), 0);
  const Ref spawned = add("spawned", root);
  Core::set_game_state(Name(), 0);
  // Created in the editor, but below a spawned node.
  const Ref below = add("below_spawned", spawned);
  ASSERT_TRUE(Nodes::is_spawned(node(spawned)));
  ASSERT_FALSE(Nodes::is_spawned(node(below)));

  ui.frame(draw);
  ASSERT_TRUE(click_in_inspector("###world_expand_all"));
  for (const char* filter : {"", "e"})
  {
    Inspector::set_filter(filter);
    Inspector::set_show_spawned_nodes(false);
    ui.frame(draw);
    ui.frame(draw);
    EXPECT_TRUE(listed(kept)) << filter;
    EXPECT_FALSE(listed(spawned)) << filter;
    EXPECT_FALSE(listed(below)) << filter;
  }

  // The setting's checkbox in the settings popup.
  Inspector::set_filter("");
  ui.frame(draw);
  ASSERT_TRUE(click_in_inspector("###world_inspector_settings_button"));
  ui.frame(draw);
  ASSERT_FALSE(GImGui->OpenPopupStack.empty());
  ImGuiWindow* popup = GImGui->OpenPopupStack.back().Window;
  const ImGuiID tabs = ImHashStr("world_inspector_settings_tabs", 0, popup->ID);
  const ImGuiID filter_tab = ImHashStr("Filter", 0, tabs);
  ASSERT_TRUE(click_item(popup, ImHashStr("Show Spawned Nodes", 0, filter_tab)));
  EXPECT_TRUE(Inspector::get_show_spawned_nodes());
  ui.frame(draw);
  EXPECT_TRUE(listed(spawned));
  EXPECT_TRUE(listed(below));
}

TEST_F(WorldInspectorTest, DraggingARowOntoAnotherReparentsItInPlace)
{
  const Ref root = World::get_world_root();
  const Ref target = add("target", root);
  const Ref moved = add("moved", root);
  Nodes::set_local_position(node(target), glm::vec3(5.0f, 0.0f, 0.0f));
  Nodes::set_local_position(node(moved), glm::vec3(1.0f, 2.0f, 3.0f));
  Ref all[] = {node(root), node(target), node(moved)};
  Nodes::update_transforms(all, 3);

  ui.frame(draw);
  ASSERT_TRUE(click_in_inspector("###world_expand_all"));
  ui.frame(draw);
  ASSERT_TRUE(listed(moved));
  drag(center(moved), center(target));
  EXPECT_EQ(Nodes::get_parent(node(moved)), node(target));
  EXPECT_LT(glm::length(Nodes::get_world_position(node(moved)) - glm::vec3(1.0f, 2.0f, 3.0f)), 1e-4f);
  EXPECT_LT(glm::length(Nodes::get_local_position(node(moved)) - glm::vec3(-4.0f, 2.0f, 3.0f)), 1e-4f);
}

TEST_F(WorldInspectorTest, DroppingAParentOnItsChildIsRefused)
{
  const Ref root = World::get_world_root();
  const Ref parent = add("parent", root);
  const Ref child = add("child", parent);
  const Ref grandchild = add("grandchild", child);

  ui.frame(draw);
  ASSERT_TRUE(click_in_inspector("###world_expand_all"));
  ui.frame(draw);
  ASSERT_TRUE(listed(grandchild));
  {
    const LogMark mark;
    drag(center(parent), center(grandchild));
    EXPECT_TRUE(mark.warned("Cannot attach 'parent' below 'grandchild'")) << mark.joined_warnings();
  }
  for (const Ref target : {parent, child})
  {
    const LogMark mark;
    EXPECT_FALSE(Inspector::drop_node(node(parent), node(target)));
    EXPECT_TRUE(mark.warned("Cannot attach")) << mark.joined_warnings();
  }
  EXPECT_EQ(Nodes::get_parent(node(parent)), node(root));
  EXPECT_EQ(Nodes::get_parent(node(child)), node(parent));
  EXPECT_EQ(Nodes::get_parent(node(grandchild)), node(child));
}

TEST_F(WorldInspectorTest, ContextMenuAttachesRenamesAndRemoves)
{
  const Ref root = World::get_world_root();
  const Ref entity = add("abc", root);
  ui.frame(draw);
  ASSERT_TRUE(click_in_inspector("###world_expand_all"));
  ui.frame(draw);

  // A new entity as the row's last child, selected.
  right_click(center(entity));
  ASSERT_TRUE(click_in_popup("Attach New Entity"));
  const Ref created = Selection::primary();
  ASSERT_TRUE(Entities::is_live(created));
  EXPECT_STREQ(Entities::get_name(created).text(), "new_entity");
  EXPECT_EQ(Nodes::get_parent(node(created)), node(entity));
  ui.frame(draw);

  // Rename through its popup: the field starts with the whole name selected.
  right_click(center(entity));
  ASSERT_FALSE(GImGui->OpenPopupStack.empty());
  ASSERT_TRUE(click_in_popup("Rename Entity"));
  ui.frame(draw);
  ui.type("renamed", draw);
  ASSERT_TRUE(click_in_popup("Rename"));
  EXPECT_STREQ(Entities::get_name(entity).text(), "renamed");

  // Remove: the entity leaves the selection at once; the world root cannot be removed.
  ui.click(center(entity), draw);
  ASSERT_EQ(Selection::primary(), entity);
  right_click(center(entity));
  ASSERT_TRUE(click_in_popup("Remove Entity"));
  EXPECT_FALSE(Entities::is_live(entity));
  EXPECT_TRUE(Selection::entities().empty());
  ui.frame(draw);
  right_click(center(root));
  ASSERT_TRUE(click_in_popup("Remove Entity"));
  EXPECT_TRUE(Entities::is_live(root));
}
// A component type of the test's own in the registry: at most one part per entity.
struct Parts
{
  std::vector<Ref> owners; // by part index; invalid once destroyed
  u32 loads = 0;
} parts;
constexpr u8 part_type_id = 200;

Ref create_part(Ref owner)
{
  parts.owners.push_back(owner);
  return Ref::make(u16(parts.owners.size() - 1), 0, part_type_id);
}
void destroy_part(Ref part)
{
  parts.owners[part.index()] = Core::invalid_ref;
}
void load_parts(const Ref*, u32 count)
{
  parts.loads += count;
}
Ref part_of(Ref entity)
{
  const auto found = std::find(parts.owners.begin(), parts.owners.end(), entity);
  return found == parts.owners.end() ? Core::invalid_ref
                                     : Ref::make(u16(found - parts.owners.begin()), 0, part_type_id);
}

TEST_F(WorldInspectorTest, ContextMenuAddsAndRemovesComponents)
{
  const Name type("InspectorPart");
  Core::ComponentOperations operations;
  operations.create = &create_part;
  operations.destroy = &destroy_part;
  operations.load_resources = &load_parts;
  operations.get_component = &part_of;
  Core::register_component_type(type, operations, Core::ComponentSerializer{});
  struct Unregister
  {
    Name type;
    ~Unregister() { Core::unregister_component_type(type); }
  } unregister{type};
  parts = Parts{};
  const Ref entity = add("abc", World::get_world_root());
  ui.frame(draw);
  ASSERT_TRUE(click_in_inspector("###world_expand_all"));
  ui.frame(draw);

  const std::string label = Editor::PropertyMetadata::type_label(type);
  right_click(center(entity));
  EXPECT_TRUE(pick_in_menu("Add Component", label.c_str()));
  EXPECT_TRUE(part_of(entity).valid());
  EXPECT_EQ(parts.loads, 1u) << "the new component's resources are loaded";

  right_click(center(entity));
  EXPECT_TRUE(pick_in_menu("Remove Component", label.c_str()));
  EXPECT_FALSE(part_of(entity).valid());

  // A new entity with a component, as the row's last child.
  right_click(center(entity));
  EXPECT_TRUE(pick_in_menu("Attach New Entity (With Component)", label.c_str()));
  const Ref created = Selection::primary();
  ASSERT_TRUE(Entities::is_live(created));
  EXPECT_EQ(Nodes::get_parent(node(created)), node(entity));
  EXPECT_TRUE(part_of(created).valid());
}
} // namespace
} // namespace Lumbra::Test
