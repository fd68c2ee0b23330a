// The resource inspectors: post effects, particle effects and palettes.
#include "editor/resource_inspectors.h"

#include "core/component_storage.h"
#include "core/components/properties.h"
#include "core/components/variant.h"
#include "core/log.h"
#include "core/particles/particle_effects.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "editor/editor_ui.h"
#include "editor/notifications.h"
#include "editor/property_editor.h"
#include "editor/property_metadata.h"
#include "editor/undo.h"
#include "renderer/src/post_effects.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace Lumbra::Editor::ResourceInspectors
{
namespace
{
using Core::Name;
using Core::Ref;
namespace PostEffects = Renderer::PostEffects;
namespace ParticleEffects = Core::Particles::ParticleEffects;
namespace Palettes = Core::Voxels::PaletteManager;

// What each kind takes from its manager.
struct KindTable
{
  // The type name resource_type turns into a Name; it is used to look up metadata and as the undo
  // target's type.
  const char* type;
  const char* name;       // "Post Effect"
  const char* identifier; // "post_effect": window and new resource names
  const char* icon;
  // Function pointers into each kind's manager, so every inspector function below handles all
  // kinds through one table.
  Core::ComponentStorage& (*storage)();
  Name (*get_name)(Ref resource);
  Ref (*get_or_create)(Name name, Name data_source, bool* created);
  void (*destroy)(Ref resource);
  bool (*save_all)(const char* data_source_folder);
};

// Indexed by u32(Kind), so the rows must follow the order of the Kind enumerators.
const KindTable kinds[kind_count] = {
    {"PostEffect", "Post Effect", "post_effect", "magic", &PostEffects::get_storage, &PostEffects::get_name,
     &PostEffects::get_or_create, &PostEffects::destroy, &PostEffects::save_all},
    {"ParticleEffect", "Particle Effect", "particle_effect", "fire", &ParticleEffects::get_storage,
     &ParticleEffects::get_name, &ParticleEffects::get_or_create, &ParticleEffects::destroy,
     &ParticleEffects::save_all},
    {"Palette", "Palette", "palette", "paint-brush", &Palettes::get_storage, &Palettes::get_name,
     &Palettes::get_or_create, &Palettes::destroy, &Palettes::save_all},
};

struct InspectorState
{
  // Substring filter of the list; an empty string shows every resource.
  char filter[64] = "";
  Ref selected;
  // Palette entry picked in the grid, 1-based as voxels count it; it starts at 1 because 0 is air
  // and has nothing to edit.
  u32 selected_entry = 1;
};

struct State
{
  InspectorState inspectors[kind_count];
} state;

const KindTable& table(Kind kind)
{
  return kinds[u32(kind)];
}
InspectorState& inspector(Kind kind)
{
  return state.inspectors[u32(kind)];
}

bool live(Kind kind, Ref resource)
{
  const Core::ComponentStorage& storage = table(kind).storage();
  // A storage without a block has no resources yet, and is_live is not consulted for it.
  return resource.valid() && storage.block && Core::is_live(storage, resource);
}

std::string icon_text(const char* name)
{
  const char* text = EditorUi::icon(name);
  // Appends a space only when the icon exists, so a missing icon leaves the label without a
  // leading gap.
  return *text ? std::string(text) + " " : std::string();
}

void draw_toolbar(Kind kind)
{
  if (EditorUi::icon_button("plus", "New", "create_resource", "Create a new resource."))
    create(kind);
  ImGui::SameLine();
  if (EditorUi::icon_button("trash", "Remove", "remove_resource", "Remove the currently selected resource."))
    remove_selected(kind);
  ImGui::SameLine();
  if (EditorUi::icon_button("save", "Save", "save_resources", "Save all changes."))
    save_all(kind);
}

void draw_list(Kind kind)
{
  InspectorState& current = inspector(kind);
  ImGui::SetNextItemWidth(-FLT_MIN);
  ImGui::InputTextWithHint("###resource_filter", "Filter", current.filter, sizeof(current.filter));
  // ImGui requires EndChild even when BeginChild returns false, hence the call on both paths.
  if (!ImGui::BeginChild("###child_left"))
  {
    ImGui::EndChild();
    return;
  }
  const std::string icon = icon_text(table(kind).icon);
  for (const Ref resource : list(kind))
  {
    const char* name = table(kind).get_name(resource).text();
    // strstr makes the filter a case-sensitive substring match on the resource name.
    if (current.filter[0] && !std::strstr(name, current.filter))
      continue;
    // The resource value scopes the Selectable's ID, so two rows with the same label do not
    // collide.
    ImGui::PushID(int(resource.value));
    if (ImGui::Selectable((icon + name).c_str(), resource == current.selected))
      current.selected = resource;
    ImGui::PopID();
  }
  ImGui::EndChild();
}

// One property row: its label and its widget; a post effect's row also edits its blend factor.
void draw_property(Kind kind, Ref resource, const Core::PropertyInfo& property)
{
  const Name type = resource_type(kind);
  const Name name(property.name);
  const PropertyMetadata::Metadata* metadata = PropertyMetadata::find(type, name);
  const Undo::Target target{Undo::Target::Kind::resource, type, resource, name, 0};
  // The current value is read through the undo target, the same path Undo::apply writes through.
  // An invalid type means there is nothing to show, so the row is skipped.
  Core::Variant value = Undo::read(target);
  if (!value.type.valid())
    return;
  ImGui::TableNextRow();
  ImGui::TableSetColumnIndex(0);
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(PropertyMetadata::row_label(metadata, name).c_str());
  if (metadata && !metadata->tooltip.empty() && ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", metadata->tooltip.c_str());
  ImGui::TableSetColumnIndex(1);
  ImGui::PushID(property.name);
  const bool with_factor =
      kind == Kind::post_effects && PostEffects::find_property(property.name) < PostEffects::property_count;
  // Leaves about five font widths at the right for the factor slider drawn on the same line.
  ImGui::SetNextItemWidth(with_factor ? -ImGui::GetFontSize() * 5.0f : -FLT_MIN);
  // Copied before editing because edit_property changes value in place, and the undo record needs
  // the old value.
  const Core::Variant before = value;
  if (PropertyEditor::edit_property(type, name, value, metadata) && Undo::apply(target, value))
    Undo::record(target, before, value, ImGui::GetActiveID());
  if (with_factor)
  {
    // A post effect blends (and saves) only the properties whose factor is above 0.
    const Undo::Target factor_target{Undo::Target::Kind::post_effect_factor, type, resource, name, 0};
    const Core::Variant factor_before = Undo::read(factor_target);
    float factor = factor_before.as<float>();
    ImGui::SameLine();
    ImGui::SetNextItemWidth(-FLT_MIN);
    if (ImGui::SliderFloat("###factor", &factor, 0.0f, 1.0f, "%.2f"))
    {
      const Core::Variant factor_after = Core::Variant::of(Core::ValueTypes::float_type(), factor);
      if (Undo::apply(factor_target, factor_after))
        Undo::record(factor_target, factor_before, factor_after, ImGui::GetActiveID());
    }
    if (ImGui::IsItemHovered())
      ImGui::SetTooltip("Blend factor: how much of this value the post effect blends in.");
  }
  ImGui::PopID();
}

void draw_palette(Ref palette)
{
  InspectorState& current = inspector(Kind::palettes);
  u32 before[Palettes::num_words];
  // Snapshot taken before the grid runs, because edit_palette writes the new words directly into
  // the palette.
  std::memcpy(before, Palettes::get_words(palette), sizeof(before));
  if (!PropertyEditor::edit_palette(palette, current.selected_entry))
    return;
  const u32* after = Palettes::get_words(palette);
  for (u32 entry = 0; entry < Palettes::num_entries; ++entry)
  {
    // The words are laid out in three planes of num_entries each: word k of entry e sits at k *
    // num_entries + e.
    const glm::uvec3 old_words(before[entry], before[Palettes::num_entries + entry],
                               before[2 * Palettes::num_entries + entry]);
    const glm::uvec3 new_words(after[entry], after[Palettes::num_entries + entry],
                               after[2 * Palettes::num_entries + entry]);
    // One undo record per changed entry, with all three words as a uvec3. An entry whose words did
    // not change gets no record.
    if (old_words != new_words)
      Undo::record(
          Undo::Target{Undo::Target::Kind::palette_entry, LB_NAME("Palette"), palette, Name(), entry},
          Core::Variant::of(Core::ValueTypes::uvec3(), old_words),
          Core::Variant::of(Core::ValueTypes::uvec3(), new_words), ImGui::GetActiveID());
  }
}

void draw_details(Kind kind)
{
  InspectorState& current = inspector(kind);
  if (!ImGui::BeginChild("###child_right"))
  {
    ImGui::EndChild();
    return;
  }
  // A selection removed elsewhere is reset here, so the list no longer highlights a dead handle.
  if (!live(kind, current.selected))
  {
    current.selected = Core::invalid_ref;
    ImGui::TextUnformatted("No resource selected.");
    ImGui::EndChild();
    return;
  }
  ImGui::TextUnformatted(table(kind).get_name(current.selected).text());
  ImGui::Separator();
  Core::Array<Core::PropertyInfo> properties;
  Core::list_properties(table(kind).storage(), properties);
  if (ImGui::BeginTable("###properties", 2, ImGuiTableFlags_BordersInnerV | ImGuiTableFlags_Resizable))
  {
    ImGui::TableSetupColumn("###label", ImGuiTableColumnFlags_WidthStretch, 0.4f);
    ImGui::TableSetupColumn("###widget", ImGuiTableColumnFlags_WidthStretch, 0.6f);
    for (const Core::PropertyInfo& property : properties)
      if (!(property.flags & Core::FieldFlags::not_serialized))
        draw_property(kind, current.selected, property);
    ImGui::EndTable();
  }
  // The palette grid comes after the table, below the property rows.
  if (kind == Kind::palettes)
    draw_palette(current.selected);
  ImGui::EndChild();
}
} // namespace

const char* inspector_name(Kind kind)
{
  // Must follow the Kind order, like kinds.
  static const char* const names[kind_count] = {"Post Effect Inspector", "Particle Effect Inspector",
                                                "Palette Inspector"};
  return names[u32(kind)];
}

Name resource_type(Kind kind)
{
  return Name(table(kind).type);
}

std::vector<Ref> list(Kind kind)
{
  std::vector<Ref> resources;
  const Core::ComponentStorage& storage = table(kind).storage();
  // No block means no resources, and active_count is not called on it.
  if (!storage.block)
    return resources;
  for (u32 position = 0; position < Core::active_count(storage); ++position)
  {
    const Ref resource = Core::handle_at(storage, position);
    // The blend target is what the frame blends into, not a resource of its own.
    if (kind == Kind::post_effects && resource == PostEffects::get_blend_target())
      continue;
    resources.push_back(resource);
  }
  return resources;
}

Ref get_selected(Kind kind)
{
  return live(kind, inspector(kind).selected) ? inspector(kind).selected : Core::invalid_ref;
}

void select(Kind kind, Ref resource)
{
  inspector(kind).selected = live(kind, resource) ? resource : Core::invalid_ref;
}

Ref create(Kind kind)
{
  std::string source;
  // Without an active data source nothing is created and invalid_ref is returned.
  if (!Core::active_data_source_folder(source))
    return Core::invalid_ref;
  const KindTable& kind_table = table(kind);
  const auto taken = [&](const std::string& candidate)
  {
    for (const Ref resource : list(kind))
      if (kind_table.get_name(resource) == Name(candidate.c_str()))
        return true;
    return false;
  };
  const std::string base = std::string("new_") + kind_table.identifier;
  std::string name = base;
  // Tries "new_palette", then "new_palette_1", "new_palette_2", and so on until no listed resource
  // has the name. Each try lists the resources anew.
  for (u32 suffix = 1; taken(name); ++suffix)
    name = base + "_" + std::to_string(suffix);
  // A null created pointer means the caller does not learn whether an existing resource was
  // returned. Since the name is unused, a new one is expected.
  const Ref resource = kind_table.get_or_create(Name(name.c_str()), Name(source.c_str()), nullptr);
  if (resource.valid())
    select(kind, resource);
  return resource;
}

bool remove_selected(Kind kind)
{
  const Ref selected = get_selected(kind);
  if (!selected.valid())
    return false;
  table(kind).destroy(selected);
  // destroy may refuse, for a resource the engine needs, so liveness is checked again afterwards.
  // In that case the selection is kept.
  if (live(kind, selected))
  {
    LB_WARNING("The %s '%s' stays: the engine needs it.", table(kind).name,
               table(kind).get_name(selected).text());
    return false;
  }
  inspector(kind).selected = Core::invalid_ref;
  return true;
}

bool save_all(Kind kind)
{
  std::string source;
  if (!Core::active_data_source_folder(source))
    return false;
  if (!table(kind).save_all(source.c_str()))
  {
    // Both outcomes use the same notification ID.
    Notifications::show("all_resources_saved", "Not all resources were saved; the log names the files.");
    return false;
  }
  Notifications::show("all_resources_saved", "All resources saved.");
  return true;
}

void draw_resource_inspector(Kind kind, bool* open)
{
  const KindTable& kind_table = table(kind);
  // The text after "###" is the window's ID, so the title's icon and text may change without
  // moving or resetting the window.
  const std::string title =
      icon_text(kind_table.icon) + kind_table.name + " Inspector###" + kind_table.identifier + "_inspector";
  // ImGui requires End even when Begin returns false, for example when the window is collapsed.
  if (!ImGui::Begin(title.c_str(), open))
  {
    ImGui::End();
    return;
  }
  // Scopes the toolbar, list and detail IDs to this kind's window.
  ImGui::PushID(kind_table.identifier);
  draw_toolbar(kind);
  if (ImGui::BeginTable("###table", 2, ImGuiTableFlags_Resizable | ImGuiTableFlags_BordersInnerV))
  {
    ImGui::TableSetupColumn("###left", ImGuiTableColumnFlags_WidthStretch, 0.25f);
    ImGui::TableSetupColumn("###right", ImGuiTableColumnFlags_WidthStretch, 0.75f);
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    draw_list(kind);
    ImGui::TableSetColumnIndex(1);
    draw_details(kind);
    ImGui::EndTable();
  }
  ImGui::PopID();
  ImGui::End();
}
} // namespace Lumbra::Editor::ResourceInspectors
