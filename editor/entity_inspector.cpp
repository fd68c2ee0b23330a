// The entity inspector and its cache of the selected entity's properties.
#include "editor/entity_inspector.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/properties.h"
#include "core/components/variant.h"
#include "editor/editor_ui.h"
#include "editor/property_editor.h"
#include "editor/property_metadata.h"
#include "editor/selection.h"
#include "editor/undo.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cctype>
#include <cstdio>
#include <cstring>

namespace Lumbra::Editor::EntityInspector
{
namespace
{
using Core::Name;
using Core::Ref;

// Shared by every function here: refresh_cache fills entity and components, draw_components reads
// them, and the toolbar writes filter and the two open flags.
struct State
{
  // Invalid when the primary selection is not a live entity; draw_entity_inspector compares it
  // with the selection each frame to decide whether to rebuild.
  Ref entity;
  // One entry per component type the entity had at the last rebuild. Only names are cached, so
  // values are still read fresh on every frame.
  std::vector<CachedComponent> components;
  // Edited in place by the filter box; set_filter copies with snprintf, so longer text is cut to
  // 63 characters and stays terminated.
  char filter[64] = "";
  // Set by collapse all / expand all: applied to every category once.
  bool set_open = false;
  // Read only while set_open is true: false collapses every header and true expands every header.
  bool open_value = true;
} state;

// The filter box takes half the free width. Collapse and expand only raise set_open, which
// draw_components applies on its next pass. Refresh rebuilds the cache at once, before this
// frame's components are drawn.
void draw_toolbar()
{
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x * 0.5f);
  ImGui::InputTextWithHint("###property_filter", "Filter", state.filter, sizeof(state.filter));
  ImGui::SameLine();
  if (EditorUi::icon_button("compress", "Collapse", "collapse_categories", "Collapse all categories."))
  {
    state.set_open = true;
    state.open_value = false;
  }
  ImGui::SameLine();
  if (EditorUi::icon_button("expand", "Expand", "expand_categories", "Expand all categories."))
  {
    state.set_open = true;
    state.open_value = true;
  }
  ImGui::SameLine();
  if (EditorUi::icon_button("refresh", "Refresh", "refresh_properties", "Refresh cached property data."))
    refresh_cache();
}

void draw_row(Ref component, const Core::ComponentOperations& operations, Name type,
              const CachedProperty& property)
{
  const PropertyMetadata::Metadata* metadata = PropertyMetadata::find(type, property.name);
  const std::string label = PropertyMetadata::row_label(metadata, property.name);
  // The filter is tested against the shown label, so metadata labels decide what matches, not the
  // raw property name.
  if (!filter_matches(label, state.filter))
    return;
  // The value comes from the component type's accessor on every frame. A variant with an invalid
  // type hides the row.
  Core::Variant value = operations.get_property(component, property.name.text());
  if (!value.type.valid())
    return;
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label.c_str());
  // The tooltip uses the metadata tooltip with the shown type name on a second line when there is
  // one, else the property name with its type.
  if (ImGui::IsItemHovered())
  {
    if (metadata && !metadata->tooltip.empty())
      ImGui::SetTooltip("%s\n(%s)", metadata->tooltip.c_str(), property.type_name.c_str());
    else
      ImGui::SetTooltip("%s (%s)", property.name.text(), property.type_name.c_str());
  }
  ImGui::TableSetColumnIndex(1);
  // The property name scopes the widget's ID, so equal labels in different rows do not share
  // widget state.
  ImGui::PushID(property.name.text());
  ImGui::SetNextItemWidth(-FLT_MIN);
  // edit_property changes `value` in place, so this copy is the old value the undo record needs.
  const Core::Variant before = value;
  if (PropertyEditor::edit_property(type, property.name, value, metadata))
  {
    const Undo::Target target{Undo::Target::Kind::component, type, state.entity, property.name, 0};
    // History is recorded only when apply succeeds, so a rejected write leaves no entry. The
    // active widget ID goes along with the record.
    if (Undo::apply(target, value))
      Undo::record(target, before, value, ImGui::GetActiveID());
  }
  ImGui::PopID();
}

void draw_components()
{
  for (const CachedComponent& cached : state.components)
  {
    const Core::ComponentOperations* operations = Core::get_component_operations(cached.type);
    // Types without get_component or get_property cannot show values, so they are skipped instead
    // of failing.
    if (!operations || !operations->get_component || !operations->get_property)
      continue;
    // The component is looked up again each frame because it may have gone since the cache was
    // built.
    const Ref component = operations->get_component(state.entity);
    if (!component.valid())
      continue; // removed since the cache was built
    // This overrides DefaultOpen and the header's stored state. set_open is cleared only after the
    // loop, so every header drawn this frame receives it.
    if (state.set_open)
      ImGui::SetNextItemOpen(state.open_value);
    // Text after "###" is the ID, so the shown label may change without losing the header's open
    // state, and the type text keeps each component's ID distinct.
    const std::string title = PropertyMetadata::type_label(cached.type) + "###" + cached.type.text();
    if (!ImGui::CollapsingHeader(title.c_str(), ImGuiTreeNodeFlags_DefaultOpen))
      continue;
    // Scopes the table and row IDs per component, so two components with a property of the same
    // name do not clash.
    ImGui::PushID(cached.type.text());
    if (ImGui::BeginTable("###editor_list", 2, ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_Resizable))
    {
      // The stretch weights give the label column 40% and the widget column 60% of the width until
      // the user resizes them.
      ImGui::TableSetupColumn("###label", ImGuiTableColumnFlags_WidthStretch, 0.4f);
      ImGui::TableSetupColumn("###widget", ImGuiTableColumnFlags_WidthStretch, 0.6f);
      for (const CachedProperty& property : cached.properties)
        draw_row(component, *operations, cached.type, property);
      ImGui::EndTable();
    }
    ImGui::PopID();
  }
  // Cleared after one pass, so collapse or expand acts once and the user can toggle single headers
  // afterwards.
  state.set_open = false;
}
} // namespace

// Quaternions are tested first. Each vector type maps to a base and a count, e.g. ivec3 gives
// "ivec" and 3, printed "%s%u" as "ivec3". Anything else returns its own text.
std::string shown_type_name(Name value_type)
{
  namespace Types = Core::ValueTypes;
  if (value_type == Types::quat())
    return "rotation";
  const struct
  {
    Name (*type)();
    const char* base;
    u32 count;
  } vectors[] = {{&Types::vec2, "vec", 2},   {&Types::vec3, "vec", 3},   {&Types::vec4, "vec", 4},
                 {&Types::ivec2, "ivec", 2}, {&Types::ivec3, "ivec", 3}, {&Types::ivec4, "ivec", 4},
                 {&Types::uvec2, "uvec", 2}, {&Types::uvec3, "uvec", 3}, {&Types::uvec4, "uvec", 4}};
  for (const auto& vector : vectors)
  {
    if (vector.type() == value_type)
    {
      // The longest result, "uvec4", needs 6 bytes, so 16 leaves room.
      char text[16];
      std::snprintf(text, sizeof(text), "%s%u", vector.base, vector.count);
      return text;
    }
  }
  return value_type.text();
}

// A plain substring search. E.g. label "Light Radius" with filter "rad": at start 6 the characters
// r, a, d all match, so it returns true. A filter longer than the label never enters the loop and
// returns false.
bool filter_matches(const std::string& label, const char* filter)
{
  if (!filter || !*filter)
    return true;
  // tolower takes an unsigned char value, so the cast keeps characters above 127 from being passed
  // as negative numbers.
  const auto lower = [](char c) { return char(std::tolower(static_cast<unsigned char>(c))); };
  const size_t length = std::strlen(filter);
  // Adding to start instead of subtracting from label.size() avoids an unsigned wrap when the
  // filter is longer than the label.
  for (size_t start = 0; start + length <= label.size(); ++start)
  {
    size_t i = 0;
    while (i < length && lower(label[start + i]) == lower(filter[i]))
      ++i;
    if (i == length)
      return true;
  }
  return false;
}

void refresh_cache()
{
  // Cleared first, so a selection that is not live leaves an empty list next to an invalid entity.
  state.components.clear();
  state.entity = Selection::primary();
  if (!Core::Components::EntityManager::is_live(state.entity))
  {
    // An invalid entity makes the window show "No entity selected." instead of components.
    state.entity = Core::invalid_ref;
    return;
  }
  for (const Name type : Core::get_component_types())
  {
    const Core::ComponentOperations* operations = Core::get_component_operations(type);
    // A type is cached only when it can fetch the component, list its properties and read one.
    if (!operations || !operations->get_component || !operations->list_properties ||
        !operations->get_property)
      continue;
    const Ref component = operations->get_component(state.entity);
    if (!component.valid())
      continue;
    CachedComponent cached;
    cached.type = type;
    Core::Array<Core::PropertyInfo> properties;
    // Properties are listed per type, not per instance, so each entity of a type gets the same
    // list.
    operations->list_properties(properties);
    for (const Core::PropertyInfo& property : properties)
    {
      // What the files leave out (world values, run-time state) is not edited either.
      if (property.flags & Core::FieldFlags::not_serialized)
        continue;
      // The name and shown type name are converted once here instead of on every frame.
      cached.properties.push_back(CachedProperty{Name(property.name), shown_type_name(Name(property.type))});
    }
    state.components.push_back(std::move(cached));
  }
}

Ref cached_entity()
{
  return state.entity;
}

const std::vector<CachedComponent>& cached_components()
{
  return state.components;
}

void set_filter(const char* text)
{
  // A null text clears the filter.
  std::snprintf(state.filter, sizeof(state.filter), "%s", text ? text : "");
}

void draw_entity_inspector(bool* open)
{
  // The cache follows the selection, and lets an entity that went go at once.
  const Ref primary = Selection::primary();
  // The cache is rebuilt when the selection moves to another entity or the cached one is no longer
  // live.
  if (primary != state.entity || !Core::Components::EntityManager::is_live(state.entity))
    refresh_cache();

  const char* icon = EditorUi::icon("info-circle");
  // The name is looked up only for a valid entity.
  const Name name = state.entity.valid() ? Core::Components::EntityManager::get_name(state.entity) : Name();
  char title[256];
  // The visible title follows the entity name, but "###entity_inspector" keeps one window ID, so
  // position and size persist. The space follows the icon only when the icon text is not empty.
  std::snprintf(title, sizeof(title), "%s [%s]###entity_inspector",
                (std::string(icon) + (*icon ? " " : "") + "Entity Inspector").c_str(),
                state.entity.valid() ? name.text() : "None");
  // ImGui needs End even when Begin returns false.
  if (!ImGui::Begin(title, open))
  {
    ImGui::End();
    return;
  }
  draw_toolbar();
  ImGui::Separator();
  if (!state.entity.valid())
    ImGui::TextUnformatted("No entity selected.");
  else if (ImGui::BeginChild("###scroll_area"))
    draw_components();
  // EndChild follows every BeginChild whatever it returned, and both depend on the same entity
  // test, which draw_components does not change.
  if (state.entity.valid())
    ImGui::EndChild();
  ImGui::End();
}
} // namespace Lumbra::Editor::EntityInspector
