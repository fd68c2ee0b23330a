// The world inspector window: its toolbar and settings popup, the row list walked over the node
// hierarchy with an explicit stack, drag and drop between rows, and the row context menu.
#include "editor/world_inspector.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/world.h"
#include "core/log.h"
#include "editor/editor_ui.h"
#include "editor/property_metadata.h"
#include "editor/selection.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace Lumbra::Editor::WorldInspector
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace World = Core::Components::World;

constexpr const char* payload_type = "NODE";
constexpr const char* new_entity_name = "new_entity";

enum class OpenRequest : u8
{
  none,
  collapse,
  expand,
};

enum class TypeList : u8
{
  attach, // every type a new entity can be given
  add,    // the types the entity lacks
  remove, // the types the entity has
};

// One node still to visit: its list level and whether its next sibling follows it (not for roots,
// which are listed by the roots array instead).
struct Visit
{
  Ref node;
  u32 level = 0;
  bool siblings = true;
};

// Whether an entity's name held the filter text, kept while the name and the filter stay: looking
// a name's text up and searching it for every node of a large world each frame would cost more
// than drawing the list.
struct Match
{
  u32 name = 0;
  u32 filter_version = 0;
  bool found = false;
};

struct State
{
  char filter[128] = {};
  bool show_spawned = false;
  OpenRequest open_request = OpenRequest::none;
  std::vector<Visit> stack;
  std::vector<Ref> listed;
  std::vector<RowRect> rects; // parallel to `listed`
  u32 row_count = 0;          // rows of the last frame the list was drawn in, for the title
  std::vector<Match> matches; // by entity slot
  u32 filter_version = 1;     // changes with the filter text, so every stored match is stale
  // Set while walking the rows, acted on once the walk is over.
  Ref drop_child;
  Ref drop_parent;
  Ref context_request;
  // The row the context menu and its popups work on.
  Ref context_node;
  char component_filter[64] = {};
  bool rename_request = false;
  bool prefab_request = false;
  char rename[128] = {};
  char prefab_name[128] = {};
} state;

bool is_hidden(Ref node)
{
  return !state.show_spawned && Nodes::is_spawned(node);
}

bool is_selected(Ref entity)
{
  const Core::Array<Ref>& selected = Selection::entities();
  return std::find(selected.begin(), selected.end(), entity) != selected.end();
}

Ref entity_of_live_node(Ref node)
{
  if (!node.valid() || !Nodes::is_live(node))
    return Core::invalid_ref;
  const Ref entity = Nodes::get_entity(node);
  return Entities::is_live(entity) ? entity : Core::invalid_ref;
}

ImGuiID row_id(Ref node)
{
  ImGui::PushID(int(node.value));
  const ImGuiID id = ImGui::GetID("##row");
  ImGui::PopID();
  return id;
}

// Collapse all and expand all write the open state of every node's row, listed or not, so a row
// shown later (below a parent opened by hand) opens as the request said.
void apply_open_request()
{
  if (state.open_request == OpenRequest::none)
    return;
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const int open = state.open_request == OpenRequest::expand ? 1 : 0;
  state.stack.clear();
  for (const Ref root : Nodes::get_roots())
    state.stack.push_back({root, 0, false});
  while (!state.stack.empty())
  {
    const Visit visit = state.stack.back();
    state.stack.pop_back();
    storage->SetInt(row_id(visit.node), open);
    if (visit.siblings)
      if (const Ref next = Nodes::get_next_sibling(visit.node); next.valid())
        state.stack.push_back({next, 0, true});
    if (const Ref child = Nodes::get_first_child(visit.node); child.valid())
      state.stack.push_back({child, 0, true});
  }
  state.open_request = OpenRequest::none;
}

void drag_and_drop(Ref node, const char* name)
{
  if (ImGui::BeginDragDropSource())
  {
    ImGui::SetDragDropPayload(payload_type, &node, sizeof(node));
    ImGui::TextUnformatted(name);
    ImGui::EndDragDropSource();
  }
  if (ImGui::BeginDragDropTarget())
  {
    if (const ImGuiPayload* payload = ImGui::AcceptDragDropPayload(payload_type))
    {
      if (payload->DataSize == int(sizeof(Ref)))
      {
        std::memcpy(&state.drop_child, payload->Data, sizeof(Ref));
        state.drop_parent = node;
      }
    }
    ImGui::EndDragDropTarget();
  }
}

bool matches_filter(Ref entity)
{
  const Name name = Entities::get_name(entity);
  if (state.matches.size() <= entity.index())
    state.matches.resize(size_t(entity.index()) + 1);
  Match& match = state.matches[entity.index()];
  if (match.name != name.hash || match.filter_version != state.filter_version)
    match = {name.hash, state.filter_version, std::strstr(name.text(), state.filter) != nullptr};
  return match.found;
}

// Rows scrolled out of view are not submitted: their heights add up to one spacer placed before
// the next visible row (or after the last row), which keeps the scroll range at a fraction of the
// cost of thousands of items.
struct Layout
{
  float y = 0.0f;       // screen position of the next row
  float pending = 0.0f; // height of out-of-view rows not placed yet
  float visible_min = 0.0f;
  float visible_max = 0.0f;
  float step = 0.0f; // a row and the spacing below it
};

void place_pending(Layout& layout)
{
  if (layout.pending > 0.0f)
    ImGui::Dummy(ImVec2(1.0f, layout.pending - ImGui::GetStyle().ItemSpacing.y));
  layout.pending = 0.0f;
}

// Lists one row; true when its children are to be listed below it.
bool draw_row(Ref node, bool tree, Layout& layout)
{
  const Ref entity = Nodes::get_entity(node);
  const bool leaf = !tree || !Nodes::get_first_child(node).valid();
  // Roots (the world's root above all) start open, so the world's entities show at once.
  const bool root = !Nodes::get_parent(node).valid();
  state.listed.push_back(node);
  if (layout.y + layout.step < layout.visible_min || layout.y > layout.visible_max)
  {
    // Out of view: its open state is the stored one; its rectangle has its vertical span only.
    state.rects.push_back({0.0f, layout.y, 0.0f, layout.y + layout.step});
    layout.pending += layout.step;
    layout.y += layout.step;
    return leaf || ImGui::GetStateStorage()->GetInt(row_id(node), root ? 1 : 0) != 0;
  }
  place_pending(layout);
  ImGuiTreeNodeFlags flags = ImGuiTreeNodeFlags_OpenOnArrow | ImGuiTreeNodeFlags_OpenOnDoubleClick |
                             ImGuiTreeNodeFlags_SpanAvailWidth | ImGuiTreeNodeFlags_NoTreePushOnOpen;
  if (leaf)
    flags |= ImGuiTreeNodeFlags_Leaf;
  if (root)
    flags |= ImGuiTreeNodeFlags_DefaultOpen;
  if (is_selected(entity))
    flags |= ImGuiTreeNodeFlags_Selected;
  const char* name = Entities::get_name(entity).text();
  ImGui::PushID(int(node.value));
  const bool open = ImGui::TreeNodeEx("##row", flags, "%s", name) || leaf;
  if (ImGui::IsItemClicked(ImGuiMouseButton_Left) && !ImGui::IsItemToggledOpen())
    Selection::select(entity);
  if (ImGui::IsItemClicked(ImGuiMouseButton_Right))
    state.context_request = node;
  drag_and_drop(node, name);
  ImGui::PopID();
  const ImVec2 min = ImGui::GetItemRectMin();
  const ImVec2 max = ImGui::GetItemRectMax();
  state.rects.push_back({min.x, min.y, max.x, max.y});
  layout.y = ImGui::GetCursorScreenPos().y;
  return open;
}

// Depth first from the roots: a node's next sibling is pushed before its first child, so the
// child comes off the stack first. Tree mode visits children of open rows only (a hidden or closed
// row hides its subtree); with a filter every node is visited and the matching ones are listed.
void draw_rows()
{
  state.listed.clear();
  state.rects.clear();
  const bool tree = state.filter[0] == '\0';
  const float indent = ImGui::GetStyle().IndentSpacing;
  u32 level = 0;
  Layout layout;
  layout.y = ImGui::GetCursorScreenPos().y;
  layout.visible_min = ImGui::GetWindowPos().y;
  layout.visible_max = layout.visible_min + ImGui::GetWindowSize().y;
  layout.step = ImGui::GetTextLineHeightWithSpacing();
  state.stack.clear();
  const Core::Array<Ref>& roots = Nodes::get_roots();
  for (size_t i = roots.size(); i-- > 0;)
    state.stack.push_back({roots[i], 0, false});
  while (!state.stack.empty())
  {
    const Visit visit = state.stack.back();
    state.stack.pop_back();
    if (visit.siblings)
      if (const Ref next = Nodes::get_next_sibling(visit.node); next.valid())
        state.stack.push_back({next, visit.level, true});
    // Spawned subtrees stay out of the list in both modes.
    if (is_hidden(visit.node))
      continue;
    bool children = true;
    if (tree)
    {
      if (visit.level != level)
      {
        ImGui::Indent(indent * (float(visit.level) - float(level)));
        level = visit.level;
      }
      children = draw_row(visit.node, true, layout);
    }
    else if (matches_filter(Nodes::get_entity(visit.node)))
      draw_row(visit.node, false, layout);
    if (children)
      if (const Ref child = Nodes::get_first_child(visit.node); child.valid())
        state.stack.push_back({child, visit.level + 1, true});
  }
  place_pending(layout);
  if (level > 0)
    ImGui::Unindent(indent * float(level));
  state.row_count = u32(state.listed.size());
}

void draw_settings_popup()
{
  if (!ImGui::BeginPopup("world_inspector_settings"))
    return;
  if (ImGui::BeginTabBar("world_inspector_settings_tabs"))
  {
    if (ImGui::BeginTabItem("Filter"))
    {
      ImGui::Checkbox("Show Spawned Nodes", &state.show_spawned);
      ImGui::EndTabItem();
    }
    ImGui::EndTabBar();
  }
  ImGui::EndPopup();
}

void draw_toolbar()
{
  const ImGuiStyle& style = ImGui::GetStyle();
  const float button = ImGui::GetFrameHeight() * 1.5f;
  ImGui::SetNextItemWidth(std::max(ImGui::GetContentRegionAvail().x - 3.0f * (button + style.ItemSpacing.x),
                                   ImGui::GetFontSize() * 4.0f));
  if (ImGui::InputText("###world_filter", state.filter, sizeof(state.filter)))
    ++state.filter_version;
  ImGui::SameLine();
  if (EditorUi::icon_button("compress", "-", "world_collapse_all", "Collapse all nodes."))
    state.open_request = OpenRequest::collapse;
  ImGui::SameLine();
  if (EditorUi::icon_button("expand", "+", "world_expand_all", "Expand all nodes."))
    state.open_request = OpenRequest::expand;
  ImGui::SameLine();
  if (EditorUi::icon_button("cog", "...", "world_inspector_settings_button",
                            "Show the settings for the world inspector."))
    ImGui::OpenPopup("world_inspector_settings");
  draw_settings_popup();
}

bool is_structural_type(Name type)
{
  return type == LB_NAME("Node") || type == LB_NAME("Entity");
}

// The filtered type list of a sub-menu; the picked type, or no name.
Name draw_type_list(Ref entity, TypeList list)
{
  ImGui::SetNextItemWidth(ImGui::GetFontSize() * 12.0f);
  ImGui::InputText("###component_filter", state.component_filter, sizeof(state.component_filter));
  Name picked;
  for (const Name type : Core::get_component_types())
  {
    const Core::ComponentOperations* operations = Core::get_component_operations(type);
    if (!operations || is_structural_type(type) || !std::strstr(type.text(), state.component_filter))
      continue;
    const bool has =
        list != TypeList::attach && operations->get_component && operations->get_component(entity).valid();
    const bool shown = list == TypeList::remove ? has && operations->destroy : !has && operations->create;
    if (shown && ImGui::MenuItem(PropertyMetadata::type_label(type).c_str()))
      picked = type;
  }
  return picked;
}

bool add_component(Ref entity, Name type)
{
  const Core::ComponentOperations* operations = Core::get_component_operations(type);
  const Ref component = operations && operations->create ? operations->create(entity) : Core::invalid_ref;
  if (!component.valid())
  {
    LB_WARNING("Could not add a '%s' component to the entity '%s'.", type.text(),
               Entities::get_name(entity).text());
    return false;
  }
  if (operations->load_resources)
    operations->load_resources(&component, 1);
  return true;
}

bool remove_component(Ref entity, Name type)
{
  const Core::ComponentOperations* operations = Core::get_component_operations(type);
  const Ref component =
      operations && operations->get_component ? operations->get_component(entity) : Core::invalid_ref;
  if (!component.valid() || !operations->destroy)
  {
    LB_WARNING("The entity '%s' has no '%s' component to remove.", Entities::get_name(entity).text(),
               type.text());
    return false;
  }
  operations->destroy(component);
  return true;
}

// A new entity as the last child of `parent`, with a component of `type` when one is named.
void attach_new_entity(Ref parent, Name type)
{
  const Ref entity = Entities::create_entity(Name(new_entity_name));
  if (!entity.valid())
  {
    LB_WARNING("Could not create a new entity below '%s'.",
               Entities::get_name(Nodes::get_entity(parent)).text());
    return;
  }
  Nodes::attach(Entities::get_node(entity), parent);
  if (type.valid())
    add_component(entity, type);
  Selection::select(entity);
}

void draw_context_menu()
{
  const Ref node = state.context_node;
  const Ref entity = entity_of_live_node(node);
  if (!entity.valid())
  {
    ImGui::CloseCurrentPopup();
    return;
  }
  ImGui::TextDisabled("Attach Entites");
  if (ImGui::MenuItem("Attach New Entity"))
    attach_new_entity(node, Name());
  if (ImGui::BeginMenu("Attach New Entity (With Component)"))
  {
    if (const Name type = draw_type_list(entity, TypeList::attach); type.valid())
      attach_new_entity(node, type);
    ImGui::EndMenu();
  }
  ImGui::Separator();
  ImGui::TextDisabled("Add/Remove Components");
  if (ImGui::BeginMenu("Add Component"))
  {
    if (const Name type = draw_type_list(entity, TypeList::add); type.valid())
      add_component(entity, type);
    ImGui::EndMenu();
  }
  if (ImGui::BeginMenu("Remove Component"))
  {
    if (const Name type = draw_type_list(entity, TypeList::remove); type.valid())
      remove_component(entity, type);
    ImGui::EndMenu();
  }
  ImGui::Separator();
  ImGui::TextDisabled("Modify Entity");
  if (ImGui::MenuItem("Rename Entity"))
    state.rename_request = true;
  if (ImGui::MenuItem("Remove Entity"))
    Selection::delete_entity(entity);
  if (ImGui::MenuItem("Clone Entity"))
    Selection::clone(entity);
  ImGui::Separator();
  if (ImGui::MenuItem("Save as Prefab"))
    state.prefab_request = true;
}

// A text field with an accept and a cancel button; true when accepted (Enter or the button).
bool draw_name_popup(const char* popup, const char* field, char* text, size_t size, const char* accept)
{
  bool accepted = false;
  if (!ImGui::BeginPopup(popup))
    return false;
  if (ImGui::IsWindowAppearing())
    ImGui::SetKeyboardFocusHere();
  accepted |= ImGui::InputText(field, text, size,
                               ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll);
  accepted |= ImGui::Button(accept);
  ImGui::SameLine();
  if (ImGui::Button("Cancel") || accepted)
    ImGui::CloseCurrentPopup();
  ImGui::EndPopup();
  return accepted;
}

void rename_entity(Ref entity, const char* name)
{
  if (!*name)
  {
    LB_WARNING("An entity needs a name; '%s' keeps its own.", Entities::get_name(entity).text());
    return;
  }
  Entities::set_name(entity, Name(name));
}

void save_as_prefab(Ref entity, const char* name)
{
  if (!*name || std::strstr(name, ".."))
  {
    LB_WARNING("'%s' cannot name a prefab.", name);
    return;
  }
  const std::string path = std::string("prefabs/") + name;
  if (World::save_prefab(entity, path.c_str()))
    LB_INFO("Saved '%s' as the prefab '%s'.", Entities::get_name(entity).text(), path.c_str());
}

// The popups of the list, opened by what happened in the rows this frame.
void draw_popups()
{
  if (state.context_request.valid())
  {
    state.context_node = state.context_request;
    state.context_request = Core::invalid_ref;
    state.component_filter[0] = '\0';
    ImGui::OpenPopup("node_context_menu");
  }
  if (ImGui::BeginPopup("node_context_menu"))
  {
    draw_context_menu();
    ImGui::EndPopup();
  }
  const Ref entity = entity_of_live_node(state.context_node);
  if (state.rename_request && entity.valid())
  {
    std::snprintf(state.rename, sizeof(state.rename), "%s", Entities::get_name(entity).text());
    ImGui::OpenPopup("rename_entity");
  }
  if (state.prefab_request && entity.valid())
  {
    std::snprintf(state.prefab_name, sizeof(state.prefab_name), "%s", Entities::get_name(entity).text());
    ImGui::OpenPopup("save_prefab");
  }
  state.rename_request = false;
  state.prefab_request = false;
  if (draw_name_popup("rename_entity", "###rename", state.rename, sizeof(state.rename), "Rename") &&
      entity.valid())
    rename_entity(entity, state.rename);
  if (draw_name_popup("save_prefab", "###prefab_name", state.prefab_name, sizeof(state.prefab_name),
                      "Save") &&
      entity.valid())
    save_as_prefab(entity, state.prefab_name);
}
} // namespace

void draw_world_inspector(bool* open)
{
  const char* icon = EditorUi::icon("globe");
  char title[128];
  std::snprintf(title, sizeof(title), "%s%sWorld Inspector [%u/%u]###world_inspector", icon, *icon ? " " : "",
                u32(Nodes::get_roots().size()), state.row_count);
  if (!ImGui::Begin(title, open))
  {
    state.listed.clear();
    state.rects.clear();
    ImGui::End();
    return;
  }
  draw_toolbar();
  if (ImGui::BeginChild("###entities"))
  {
    apply_open_request();
    draw_rows();
  }
  ImGui::EndChild();
  if (state.drop_child.valid())
    drop_node(state.drop_child, state.drop_parent);
  state.drop_child = Core::invalid_ref;
  state.drop_parent = Core::invalid_ref;
  draw_popups();
  ImGui::End();
}

void set_filter(const char* text)
{
  std::snprintf(state.filter, sizeof(state.filter), "%s", text ? text : "");
  ++state.filter_version;
}

const char* get_filter()
{
  return state.filter;
}

void set_show_spawned_nodes(bool show)
{
  state.show_spawned = show;
}

bool get_show_spawned_nodes()
{
  return state.show_spawned;
}

void set_all_open(bool open)
{
  state.open_request = open ? OpenRequest::expand : OpenRequest::collapse;
}

const std::vector<Ref>& listed_nodes()
{
  return state.listed;
}

RowRect row_rect(Ref node)
{
  const auto found = std::find(state.listed.begin(), state.listed.end(), node);
  return found == state.listed.end() ? RowRect{} : state.rects[size_t(found - state.listed.begin())];
}

bool drop_node(Ref child, Ref parent)
{
  if (!entity_of_live_node(child).valid() || !entity_of_live_node(parent).valid())
  {
    LB_WARNING("A node dropped in the world inspector is no longer live; nothing was moved.");
    return false;
  }
  for (Ref above = parent; above.valid(); above = Nodes::get_parent(above))
    if (above == child)
    {
      LB_WARNING(
          "Cannot attach '%s' below '%s': a node cannot become a child of itself or of its descendants.",
          Entities::get_name(Nodes::get_entity(child)).text(),
          Entities::get_name(Nodes::get_entity(parent)).text());
      return false;
    }
  // The moved node keeps its place in the world: its world values are written back below the new
  // parent.
  const glm::vec3 position = Nodes::get_world_position(child);
  const glm::quat orientation = Nodes::get_world_orientation(child);
  const glm::vec3 size = Nodes::get_world_size(child);
  if (!Nodes::attach(child, parent))
    return false;
  Nodes::set_world_orientation(child, orientation);
  Nodes::set_world_size(child, size);
  Nodes::set_world_position(child, position);
  // The subtree's world values follow at once, so the inspector and the gizmos see them this frame.
  Core::Array<Ref> entities;
  Entities::collect_subtree(Nodes::get_entity(child), entities);
  Core::Array<Ref> nodes;
  nodes.reserve(entities.size());
  for (const Ref entity : entities)
    nodes.push_back(Entities::get_node(entity));
  Nodes::update_transforms(nodes.data(), u32(nodes.size()));
  return true;
}
} // namespace Lumbra::Editor::WorldInspector
