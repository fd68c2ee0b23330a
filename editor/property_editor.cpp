// The property editor: the widget of every inspector row and the palette editor. Widgets edit a
// copy of the value and report a change; writing it back to the component or resource is the
// caller's. Name fields keep their text in one buffer of their own while active, so a long name is
// never cut to a field's size and intermediate texts are not interned while the user types.
#include "editor/property_editor.h"

#include "core/audio/sound_effects.h"
#include "core/component_storage.h"
#include "core/components/node_manager.h"
#include "core/file_system.h"
#include "core/log.h"
#include "core/particles/particle_effects.h"
#include "core/resource_registry.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "renderer/src/post_effects.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <unordered_map>

namespace Lumbra::Editor::PropertyEditor
{
namespace
{
using Core::Name;
using Core::Variant;
using PropertyMetadata::Bound;
using PropertyMetadata::Metadata;
namespace ValueTypes = Core::ValueTypes;

// ---- Resource name lists -----------------------------------------------------------------------

enum class Selector : u8
{
  // No resource list applies, so the value gets its type's own editor.
  none,
  voxel_shape,
  palette,
  post_effect,
  particle_effect,
  sound_effect,
  data_source,
  script,
  ies_profile,
};

Selector selector_of_editor(Name editor)
{
  struct Entry
  {
    const char* editor;
    Selector selector;
  };
  static const Entry table[] = {
      {"voxel_shape_selector", Selector::voxel_shape},
      {"palette_selector", Selector::palette},
      {"post_effect_selector", Selector::post_effect},
      {"particle_effect_selector", Selector::particle_effect},
      {"sound_effect_selector", Selector::sound_effect},
      {"data_source_selector", Selector::data_source},
      {"script_selector", Selector::script},
  };
  // Matching is by the hash of the metadata's editor name. data_source is reachable only here, and
  // ies_profile only through selector_of_property.
  for (const Entry& entry : table)
    if (editor.hash == Core::hash_name(entry.editor))
      return entry.selector;
  return Selector::none;
}

// Name properties that name a resource pick from that resource's names even without metadata.
Selector selector_of_property(Name owner_type, Name property)
{
  // The light's IES profile is matched by owner type and property together, and it is checked
  // before the table. The table entries match a property name on any owner type.
  if (owner_type.hash == Core::hash_name("Light") && property.hash == Core::hash_name("iesProfileName"))
    return Selector::ies_profile;
  struct Entry
  {
    const char* property;
    Selector selector;
  };
  static const Entry table[] = {
      {"voxelShapeName", Selector::voxel_shape}, {"paletteName", Selector::palette},
      {"postEffectName", Selector::post_effect}, {"particleEffectName", Selector::particle_effect},
      {"effectName", Selector::sound_effect},    {"scriptName", Selector::script},
  };
  for (const Entry& entry : table)
    if (property.hash == Core::hash_name(entry.property))
      return entry.selector;
  return Selector::none;
}

// The names of a resource type kept in a component storage; nothing while the type is not
// registered (its manager not started).
void storage_names(Name type, Name (*get_name)(Core::Ref), std::vector<std::string>& names)
{
  const Core::ResourceTypeOperations* operations = Core::get_resource_operations(type);
  // A type without operations or without a storage adds nothing, and the list stays as the caller
  // passed it.
  if (!operations || !operations->storage)
    return;
  const Core::ComponentStorage& storage = *operations->storage;
  // The names are read from the active handles in storage order; list_names sorts them afterwards.
  for (u32 i = 0; i < Core::active_count(storage); ++i)
    names.emplace_back(get_name(Core::handle_at(storage, i)).text());
}

// Files of a folder by extension, named without folder and extension ("media/scripts/door.lua"
// is "door").
void file_names(const char* folder, const char* extension, std::vector<std::string>& names)
{
  Core::Array<Core::String> paths;
  Core::list_file_paths(folder, extension, paths, Core::SourceFlags::resources);
  for (const Core::String& path : paths)
  {
    const size_t slash = path.find_last_of('/');
    std::string file(path.c_str() + (slash == Core::String::npos ? 0 : slash + 1));
    // The cut is at the first dot, so "door.old.lua" becomes "door"; a file named ".lua" leaves an
    // empty name, which is skipped.
    const size_t dot = file.find('.');
    if (dot != std::string::npos)
      file.resize(dot);
    if (!file.empty())
      names.push_back(std::move(file));
  }
}

void list_names(Selector selector, std::vector<std::string>& names)
{
  // Names are appended to the vector as passed in; the function does not clear it.
  switch (selector)
  {
  case Selector::none:
    break;
  case Selector::voxel_shape:
    for (u32 i = 0; i < Core::Voxels::VoxelShapeResources::get_num_active(); ++i)
      names.emplace_back(
          Core::Voxels::VoxelShapeResources::get_name(Core::Voxels::VoxelShapeResources::get_at(i)).text());
    break;
  case Selector::palette:
    storage_names(Name("Palette"), &Core::Voxels::PaletteManager::get_name, names);
    break;
  case Selector::post_effect:
    storage_names(Name("PostEffect"), &Renderer::PostEffects::get_name, names);
    break;
  case Selector::particle_effect:
    storage_names(Name("ParticleEffect"), &Core::Particles::ParticleEffects::get_name, names);
    break;
  case Selector::sound_effect:
    for (u32 i = 0; i < Core::Audio::sound_effect_count(); ++i)
      names.emplace_back(Core::Audio::get_sound_effect(i).name.text());
    break;
  case Selector::data_source:
  {
    Core::Array<Name> sources;
    Core::list_data_sources(sources);
    for (Name source : sources)
      names.emplace_back(source.text());
    break;
  }
  case Selector::script:
    file_names("media/scripts/", ".lua", names);
    break;
  case Selector::ies_profile:
    file_names("media/ies_profiles/", ".ies", names);
    break;
  }
  // Sorted without duplicates (and without nameless entries): the combo is read by eye.
  std::sort(names.begin(), names.end());
  // std::unique removes only adjacent repeats, which is why the sort comes first. Empty strings
  // sort to the front and are removed last.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  names.erase(std::remove(names.begin(), names.end(), std::string()), names.end());
}

// ---- Name values -------------------------------------------------------------------------------

bool is_name_value(Name type)
{
  return type == ValueTypes::name_type() || type.hash == ValueTypes::resource_reference_hash;
}

Name name_of(const Variant& value)
{
  // A resource reference holds its name inside the struct; a plain name value is the name itself.
  return value.type.hash == ValueTypes::resource_reference_hash ? value.as<Core::ResourceReference>().name
                                                                : value.as<Name>();
}

// A resource reference resolves its handle again once its name changed.
void set_name(Variant& value, Name name)
{
  if (value.type.hash == ValueTypes::resource_reference_hash)
    value = Variant::of(value.type, Core::ResourceReference{name, Core::invalid_ref});
  else
    value = Variant::of(value.type, name);
}

bool name_selector(Selector selector, Variant& value)
{
  // When the name is invalid, the combo previews "None".
  const Name current = name_of(value);
  const char* preview = current.valid() ? current.text() : "None";
  bool changed = false;
  if (ImGui::BeginCombo("###name_selector", preview))
  {
    // Picking "None" counts as a change only when a name was set. Likewise, picking the current
    // name below reports nothing.
    if (ImGui::Selectable("None", !current.valid()) && current.valid())
    {
      set_name(value, Name());
      changed = true;
    }
    // The list is rebuilt on each frame while the combo is open, so new files or resources appear
    // at once.
    std::vector<std::string> names;
    list_names(selector, names);
    for (const std::string& text : names)
    {
      const Name name(text.c_str());
      if (ImGui::Selectable(text.c_str(), name == current) && name != current)
      {
        set_name(value, name);
        changed = true;
      }
    }
    ImGui::EndCombo();
  }
  return changed;
}

// The text of the active name field, kept across frames until it is left.
struct TextEdit
{
  // Only one name field can be active at a time, so a single slot holds the ID of the field being
  // edited and its text.
  ImGuiID id = 0;
  std::string text;
} text_edit;

int grow_text(ImGuiInputTextCallbackData* data)
{
  // With CallbackResize, ImGui asks for a larger buffer when the text outgrows it. BufTextLen is
  // the new length, and Buf must then point at the grown string's storage.
  if (data->EventFlag == ImGuiInputTextFlags_CallbackResize)
  {
    std::string& text = *static_cast<std::string*>(data->UserData);
    text.resize(static_cast<size_t>(data->BufTextLen));
    data->Buf = text.data();
  }
  return 0;
}

// A text field that grows with its text (never shorter than 128 bytes). The name changes when the
// field is left after an edit.
bool name_field(Variant& value)
{
  const ImGuiID id = ImGui::GetID("###name");
  // A field left without its deactivation being seen (its row no longer drawn) drops its text.
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (text_edit.id == id && g.ActiveId != id && g.ActiveIdPreviousFrame != id)
    text_edit.id = 0;
  std::string shown;
  // While this field owns the shared slot, the edit continues on that text. Otherwise a local copy
  // of the current name is shown.
  std::string& text = text_edit.id == id ? text_edit.text : shown;
  if (text_edit.id != id)
    text = name_of(value).text();
  // ImGui takes the capacity as the field's size; the resize callback grows it past that.
  constexpr size_t min_capacity = 128;
  const size_t length = text.size();
  // Growing to at least 128 and shrinking back keeps the length but leaves storage of at least 128
  // bytes. For example, the name "door" keeps its 4 characters inside room for 128.
  text.resize(std::max(length + 1, min_capacity));
  text.resize(length);
  ImGui::InputText("###name", text.data(), text.capacity() + 1, ImGuiInputTextFlags_CallbackResize,
                   &grow_text, &text);
  text.resize(std::strlen(text.c_str()));
  // On the first frame the field is active, its text moves into the shared slot so that later
  // frames edit it instead of the stored name.
  if (ImGui::IsItemActive() && text_edit.id != id)
  {
    text_edit.id = id;
    text_edit.text = text;
  }
  // Leaving the field always frees the slot. The name is written only when the field was edited
  // and the new name differs, so clicking in and out changes nothing.
  if (ImGui::IsItemDeactivated() && text_edit.id == id)
  {
    text_edit.id = 0;
    const Name name(text_edit.text.c_str());
    if (ImGui::IsItemDeactivatedAfterEdit() && name != name_of(value))
    {
      set_name(value, name);
      return true;
    }
  }
  return false;
}

// ---- Numbers -----------------------------------------------------------------------------------

// An integer bound: a float bound clamps by its value, rounded inwards.
i64 int_bound(const Bound& bound, bool is_min)
{
  switch (bound.kind)
  {
  case Bound::Kind::float_value:
  {
    // Bounds round inwards: a minimum of 1.5 becomes 2 and a maximum of 7.9 becomes 7. The clamp
    // to ±9e18 keeps the conversion inside the i64 range.
    const double v = is_min ? std::ceil(double(bound.float_value)) : std::floor(double(bound.float_value));
    return static_cast<i64>(std::clamp(v, -9.0e18, 9.0e18));
  }
  case Bound::Kind::uint_value:
    return bound.uint_value;
  case Bound::Kind::int_value:
    return bound.int_value;
  case Bound::Kind::none:
    break;
  }
  // A missing bound is the widest i64, which edit_int then narrows to the type's own range.
  return is_min ? std::numeric_limits<i64>::min() : std::numeric_limits<i64>::max();
}

struct FloatRange
{
  // The defaults span every finite float, so the clamps in the editors change nothing when there
  // is no metadata.
  float min = -FLT_MAX;
  float max = FLT_MAX;
  bool bounded = false;
};

FloatRange float_range(const Metadata* metadata)
{
  FloatRange range;
  if (!metadata)
    return range;
  if (metadata->min.kind != Bound::Kind::none)
    range.min = metadata->min.as_float();
  if (metadata->max.kind != Bound::Kind::none)
    range.max = metadata->max.as_float();
  // One bound is enough to count as bounded; with only a minimum of 0, the maximum stays FLT_MAX.
  range.bounded = metadata->min.kind != Bound::Kind::none || metadata->max.kind != Bound::Kind::none;
  // Reversed bounds are swapped, so min 5 with max 1 becomes [1, 5] rather than an empty range.
  if (range.min > range.max)
    std::swap(range.min, range.max);
  return range;
}

bool edit_float(Variant& value, const Metadata* metadata)
{
  const FloatRange range = float_range(metadata);
  float v = value.as<float>();
  // Without bounds ImGui takes min == max as "no clamp"; with them the typed text clamps too.
  const bool changed = ImGui::DragFloat("###value", &v, 0.01f, range.bounded ? range.min : 0.0f,
                                        range.bounded ? range.max : 0.0f, "%.3f",
                                        range.bounded ? ImGuiSliderFlags_AlwaysClamp : 0);
  // A typed "inf" or "nan" is rejected, and the stored value stays as it was.
  if (!changed || !std::isfinite(v))
    return false;
  v = std::clamp(v, range.min, range.max);
  value = Variant::of(value.type, v);
  return true;
}

bool edit_int(Variant& value, const Metadata* metadata, bool is_unsigned)
{
  // The starting range is the stored type's own. Metadata can only narrow it, so a minimum of -5
  // on an unsigned value stays 0.
  i64 min = is_unsigned ? 0 : std::numeric_limits<i32>::min();
  i64 max = is_unsigned ? i64(std::numeric_limits<u32>::max()) : std::numeric_limits<i32>::max();
  // This is decided from the metadata before narrowing; without bounds, null limits let ImGui drag
  // freely within the type.
  const bool bounded =
      metadata && (metadata->min.kind != Bound::Kind::none || metadata->max.kind != Bound::Kind::none);
  if (metadata)
  {
    min = std::max(min, int_bound(metadata->min, true));
    max = std::min(max, int_bound(metadata->max, false));
  }
  // Bounds that cross, such as min 10 with max 3, are swapped into [3, 10].
  if (min > max)
    std::swap(min, max);
  bool changed = false;
  if (is_unsigned)
  {
    u32 v = value.as<u32>();
    const u32 lo = u32(min), hi = u32(max);
    changed = ImGui::DragScalar("###value", ImGuiDataType_U32, &v, 0.2f, bounded ? &lo : nullptr,
                                bounded ? &hi : nullptr, "%u", bounded ? ImGuiSliderFlags_AlwaysClamp : 0);
    if (changed)
      value = Variant::of(value.type, std::clamp(v, lo, hi));
  }
  else
  {
    i32 v = value.as<i32>();
    const i32 lo = i32(min), hi = i32(max);
    changed = ImGui::DragScalar("###value", ImGuiDataType_S32, &v, 0.2f, bounded ? &lo : nullptr,
                                bounded ? &hi : nullptr, "%d", bounded ? ImGuiSliderFlags_AlwaysClamp : 0);
    if (changed)
      value = Variant::of(value.type, std::clamp(v, lo, hi));
  }
  return changed;
}

// One drag per component of a vector type; false for types that are no vectors.
bool edit_vector(Variant& value, const Metadata* metadata, bool& handled)
{
  struct Shape
  {
    Name type;
    ImGuiDataType data_type;
    int components;
    const char* format;
  };
  const Shape shapes[] = {
      {ValueTypes::vec2(), ImGuiDataType_Float, 2, "%.3f"},
      {ValueTypes::vec3(), ImGuiDataType_Float, 3, "%.3f"},
      {ValueTypes::vec4(), ImGuiDataType_Float, 4, "%.3f"},
      {ValueTypes::ivec2(), ImGuiDataType_S32, 2, "%d"},
      {ValueTypes::ivec3(), ImGuiDataType_S32, 3, "%d"},
      {ValueTypes::ivec4(), ImGuiDataType_S32, 4, "%d"},
      {ValueTypes::uvec2(), ImGuiDataType_U32, 2, "%u"},
      {ValueTypes::uvec3(), ImGuiDataType_U32, 3, "%u"},
      {ValueTypes::uvec4(), ImGuiDataType_U32, 4, "%u"},
      {ValueTypes::u8vec3(), ImGuiDataType_U8, 3, "%u"},
      {ValueTypes::u16vec3(), ImGuiDataType_U16, 3, "%u"},
  };
  for (const Shape& shape : shapes)
  {
    if (shape.type != value.type)
      continue;
    // Handled is set before any return, so a known vector type that did not change still keeps the
    // "(type)" placeholder away.
    handled = true;
    // The drag works on a copy, so value stays untouched when the edit is rejected.
    Variant edited = value;
    const float speed = shape.data_type == ImGuiDataType_Float ? 0.01f : 0.2f;
    if (shape.data_type == ImGuiDataType_Float)
    {
      const FloatRange range = float_range(metadata);
      const bool changed =
          ImGui::DragScalarN("###value", ImGuiDataType_Float, edited.payload, shape.components, speed,
                             range.bounded ? &range.min : nullptr, range.bounded ? &range.max : nullptr,
                             shape.format, range.bounded ? ImGuiSliderFlags_AlwaysClamp : 0);
      if (!changed)
        return false;
      // Four floats are the largest vector in the table. Each component must be finite, or the
      // whole edit is dropped; then each is clamped to the metadata range.
      float components[4];
      std::memcpy(components, edited.payload, sizeof(float) * size_t(shape.components));
      for (int i = 0; i < shape.components; ++i)
      {
        if (!std::isfinite(components[i]))
          return false;
        components[i] = std::clamp(components[i], range.min, range.max);
      }
      std::memcpy(edited.payload, components, sizeof(float) * size_t(shape.components));
    }
    else if (!ImGui::DragScalarN("###value", shape.data_type, edited.payload, shape.components, speed,
                                 nullptr, nullptr, shape.format))
      return false;
    value = edited;
    return true;
  }
  return false;
}

// The last angles entered per rotation field, shown again while they still give the quaternion so
// that angles past a gimbal pole do not jump while dragged.
std::unordered_map<ImGuiID, glm::vec3>& entered_angles()
{
  // The map is keyed by each field's ImGui ID, so every rotation field keeps its own last angles.
  static std::unordered_map<ImGuiID, glm::vec3> angles;
  return angles;
}

bool same_rotation(const glm::quat& a, const glm::quat& b)
{
  // Both q and -q name the same rotation, so the absolute dot product is compared with 1; the
  // small tolerance absorbs float error.
  return std::abs(glm::dot(a, b)) > 1.0f - 1e-5f;
}

bool edit_rotation(Variant& value)
{
  const ImGuiID id = ImGui::GetID("###rotation");
  const glm::quat q = Core::from_stored(value.as<Core::StoredQuat>());
  // A quaternion of near-zero length cannot be normalised, so it is shown as the identity.
  const glm::quat unit = glm::length(q) > 1e-6f ? glm::normalize(q) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
  namespace NodeManager = Core::Components::NodeManager;
  glm::vec3 degrees = glm::degrees(NodeManager::euler_from_quat(unit));
  const auto entered = entered_angles().find(id);
  // Angles last entered are shown again only while they still produce the stored quaternion.
  // Otherwise the angles derived from the quaternion win, for example after an undo or a change
  // made elsewhere.
  if (entered != entered_angles().end() &&
      same_rotation(NodeManager::quat_from_euler(glm::radians(entered->second)), unit))
    degrees = entered->second;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(degrees[i]))
      degrees[i] = 0.0f;
  // Passing min and max as 0 leaves the angles unclamped, so they can pass 360 while dragged.
  if (!ImGui::DragFloat3("###rotation", &degrees.x, 0.5f, 0.0f, 0.0f, "%.2f"))
    return false;
  for (int i = 0; i < 3; ++i)
    if (!std::isfinite(degrees[i]))
      return false;
  // The angles are remembered as typed, so the next frame shows them instead of the angles derived
  // from the quaternion.
  entered_angles()[id] = degrees;
  const glm::quat edited = glm::normalize(NodeManager::quat_from_euler(glm::radians(degrees)));
  value = Variant::of(value.type, Core::to_stored(edited));
  return true;
}

// ---- Editors by kind ---------------------------------------------------------------------------

// A wheel seen from above: the direction from its centre is the azimuth, the distance the
// elevation (90 at the centre, 0 on the rim); below the horizon only through the slider.
bool edit_azimuth_elevation(Variant& value)
{
  glm::vec2 angles = value.as<glm::vec2>();
  bool changed = false;
  const float radius = ImGui::GetFrameHeight() * 1.5f;
  const ImVec2 corner = ImGui::GetCursorScreenPos();
  const ImVec2 centre(corner.x + radius, corner.y + radius);
  ImGui::InvisibleButton("###wheel", ImVec2(radius * 2.0f, radius * 2.0f));
  if (ImGui::IsItemActive())
  {
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    const float dx = mouse.x - centre.x, dy = mouse.y - centre.y;
    const float distance = std::sqrt(dx * dx + dy * dy);
    // Near the centre the direction is undefined, so presses within one pixel of it change
    // nothing.
    if (distance > 1.0f)
    {
      // The screen's y axis points down, so dy is negated. A mouse straight above the centre gives
      // atan2(r, 0) = 90 degrees, and a negative result is moved into 0 to 360.
      float azimuth = glm::degrees(std::atan2(-dy, dx));
      if (azimuth < 0.0f)
        azimuth += 360.0f;
      angles.x = azimuth;
      // The distance maps linearly to elevation. Half a radius from the centre gives 90 × (1 −
      // 0.5) = 45; beyond the rim it is capped at 0.
      angles.y = 90.0f * (1.0f - std::min(distance / radius, 1.0f));
      changed = true;
    }
  }
  ImDrawList* draw_list = ImGui::GetWindowDrawList();
  const ImU32 rim = ImGui::GetColorU32(ImGuiCol_FrameBgActive);
  const ImU32 marker = ImGui::GetColorU32(ImGuiCol_SliderGrabActive);
  draw_list->AddCircleFilled(centre, radius, ImGui::GetColorU32(ImGuiCol_FrameBg), 32);
  draw_list->AddCircle(centre, radius, rim, 32);
  // Negative elevations are drawn on the rim, since the wheel cannot show angles below the
  // horizon.
  const float reach = radius * (1.0f - std::clamp(angles.y, 0.0f, 90.0f) / 90.0f);
  const float azimuth = glm::radians(angles.x);
  const ImVec2 tip(centre.x + std::cos(azimuth) * reach, centre.y - std::sin(azimuth) * reach);
  draw_list->AddLine(centre, tip, marker, 2.0f);
  draw_list->AddCircleFilled(tip, 3.0f, marker);

  ImGui::SameLine();
  ImGui::BeginGroup();
  changed |=
      ImGui::SliderFloat("###azimuth", &angles.x, 0.0f, 360.0f, "%.1f deg", ImGuiSliderFlags_AlwaysClamp);
  changed |=
      ImGui::SliderFloat("###elevation", &angles.y, -90.0f, 90.0f, "%.1f deg", ImGuiSliderFlags_AlwaysClamp);
  ImGui::EndGroup();
  if (changed)
    value = Variant::of(value.type, angles);
  return changed;
}

bool flag_set(u32 value, i64 bit)
{
  // Bits outside 0 to 31 count as unset, which also keeps the shift within a u32.
  return bit >= 0 && bit < 32 && (value & (1u << u32(bit))) != 0;
}

bool edit_flags(Variant& value, const Metadata& metadata)
{
  u32 bits = value.as<u32>();
  const std::string preview = flags_preview(bits, metadata.items);
  // The preview is the visible label, while "###flags" keeps the button's ID fixed as that text
  // changes.
  if (ImGui::Button((preview + "###flags").c_str()))
    ImGui::OpenPopup("flags_editor");
  bool changed = false;
  if (ImGui::BeginPopup("flags_editor"))
  {
    for (const PropertyMetadata::Item& item : metadata.items)
    {
      // Items whose value is not a bit position of a u32 get no checkbox.
      if (item.value < 0 || item.value >= 32)
        continue;
      bool set = flag_set(bits, item.value);
      if (ImGui::Checkbox(item.name.c_str(), &set))
      {
        const u32 mask = 1u << u32(item.value);
        // Only the toggled bit changes, and any bits without a listed item keep their value.
        bits = set ? bits | mask : bits & ~mask;
        changed = true;
      }
    }
    ImGui::EndPopup();
  }
  if (changed)
    value = Variant::of(value.type, bits);
  return changed;
}

i64 integer_of(const Variant& value)
{
  if (value.type == ValueTypes::int_type())
    return value.as<i32>();
  if (value.type == ValueTypes::float_type())
    return static_cast<i64>(value.as<float>());
  return value.as<u32>();
}

void set_integer(Variant& value, i64 number)
{
  if (value.type == ValueTypes::int_type())
    value = Variant::of(value.type, static_cast<i32>(number));
  else if (value.type == ValueTypes::float_type())
    value = Variant::of(value.type, static_cast<float>(number));
  else
    value = Variant::of(value.type, static_cast<u32>(number));
}

bool edit_items(Variant& value, const Metadata& metadata)
{
  const i64 current = integer_of(value);
  // When no item matches the current value, the combo shows an empty preview.
  const char* preview = "";
  for (const PropertyMetadata::Item& item : metadata.items)
    if (item.value == current)
    {
      preview = item.name.c_str();
      break;
    }
  bool changed = false;
  if (ImGui::BeginCombo("###enum", preview))
  {
    for (const PropertyMetadata::Item& item : metadata.items)
      if (ImGui::Selectable(item.name.c_str(), item.value == current) && item.value != current)
      {
        set_integer(value, item.value);
        changed = true;
      }
    ImGui::EndCombo();
  }
  return changed;
}

bool is_integer_value(Name type)
{
  return type == ValueTypes::uint_type() || type == ValueTypes::int_type();
}

bool edit_by_type(Name owner_type, Name property, Variant& value, const Metadata* metadata)
{
  const Name type = value.type;
  if (type == ValueTypes::float_type())
    return edit_float(value, metadata);
  if (type == ValueTypes::uint_type())
    return edit_int(value, metadata, true);
  if (type == ValueTypes::int_type())
    return edit_int(value, metadata, false);
  if (type == ValueTypes::quat())
    return edit_rotation(value);
  if (type == LB_NAME("bool"))
  {
    // Stored as a 32-bit 0 or 1, like the settings' flags; its first byte is the truth either way.
    bool v = value.as<u8>() != 0;
    if (!ImGui::Checkbox("###value", &v))
      return false;
    value = Variant::of(value.type, u32(v ? 1 : 0));
    return true;
  }
  if (is_name_value(type))
  {
    const Selector selector = selector_of_property(owner_type, property);
    // When reached from edit_property, the property selector has already been tried and is none
    // here, so a name value gets the free text field.
    return selector != Selector::none ? name_selector(selector, value) : name_field(value);
  }
  bool handled = false;
  const bool changed = edit_vector(value, metadata, handled);
  // An unsupported type is shown as its type name in grey, and it can't be edited.
  if (!handled)
    ImGui::TextDisabled("(%s)", type.valid() ? type.text() : "no value");
  return changed;
}
} // namespace

bool edit_property(Name owner_type, Name property, Variant& value, const Metadata* metadata)
{
  // The metadata's editor wins first, but only for a matching value type. An editor that does not
  // fit the value falls through to the checks below.
  if (metadata && metadata->editor.valid())
  {
    const Name editor = metadata->editor;
    if (editor.hash == Core::hash_name("azimuthElevation") && value.type == ValueTypes::vec2())
      return edit_azimuth_elevation(value);
    if (editor.hash == Core::hash_name("flags_editor") && is_integer_value(value.type))
      return edit_flags(value, *metadata);
    const Selector selector = selector_of_editor(editor);
    if (selector != Selector::none && is_name_value(value.type))
      return name_selector(selector, value);
  }
  if (is_name_value(value.type))
  {
    const Selector selector = selector_of_property(owner_type, property);
    if (selector != Selector::none)
      return name_selector(selector, value);
  }
  // An item list turns int, uint or float values into a combo of named values. It is checked after
  // the editors and selectors, and before the plain widgets.
  if (metadata && metadata->has_items && !metadata->items.empty() &&
      (is_integer_value(value.type) || value.type == ValueTypes::float_type()))
    return edit_items(value, *metadata);
  return edit_by_type(owner_type, property, value, metadata);
}

std::string flags_preview(u32 value, const std::vector<PropertyMetadata::Item>& items)
{
  const char* first = nullptr;
  const char* second = nullptr;
  u32 count = 0;
  // Each item whose bit is set is counted, in item order. For items A (bit 0), B (bit 1) and C
  // (bit 3), the value 0b1011 gives "A, and 2 more", and 0b11 gives "A, B".
  for (const PropertyMetadata::Item& item : items)
  {
    if (!flag_set(value, item.value))
      continue;
    if (count == 0)
      first = item.name.c_str();
    else if (count == 1)
      second = item.name.c_str();
    ++count;
  }
  if (count == 0)
    return "No Flags Selected";
  if (count == 1)
    return first;
  char text[256];
  if (count == 2)
    std::snprintf(text, sizeof(text), "%s, %s", first, second);
  else
    std::snprintf(text, sizeof(text), "%s, and %u more", first, count - 1);
  return text;
}

// ---- Palette editor ------------------------------------------------------------------------------

namespace
{
namespace PaletteManager = Core::Voxels::PaletteManager;

// The material word: roughness (bits 0-7), metalness (8-15), transparency (16-23) and hardness,
// the resistance against damage (24-31). The emission is a float word of its own.
constexpr u32 roughness_shift = 0;
// With these shifts, with_byte(0x11223344, 8, 0xAA) gives 0x1122AA44.
constexpr u32 metalness_shift = 8;
constexpr u32 transparency_shift = 16;
constexpr u32 hardness_shift = 24;

u32 byte_at(u32 word, u32 shift)
{
  return (word >> shift) & 0xFFu;
}
u32 with_byte(u32 word, u32 shift, u32 byte)
{
  return (word & ~(0xFFu << shift)) | ((byte & 0xFFu) << shift);
}
u32 unit_byte(float value)
{
  // The value is clamped to [0, 1] and rounded to the nearest byte, so 0.5 becomes lround(127.5) =
  // 128.
  return static_cast<u32>(std::lround(std::clamp(value, 0.0f, 1.0f) * 255.0f));
}

float emission_of(const u32* words, u32 entry)
{
  float emission;
  // The word array holds three blocks of num_entries words each: colours, material words, then
  // emission floats. The float is copied out with memcpy rather than read through a cast pointer.
  std::memcpy(&emission, &words[2 * PaletteManager::num_entries + entry], 4);
  return emission;
}
void set_emission(u32* words, u32 entry, float emission)
{
  std::memcpy(&words[2 * PaletteManager::num_entries + entry], &emission, 4);
}

enum MaterialType : int
{
  material_default,
  material_metal,
  material_transparent,
  material_emissive,
};
const char* const material_type_names[] = {"Default", "Metal", "Transparent", "Emissive"};

int material_type_of(const u32* words, u32 entry)
{
  const u32 material = words[PaletteManager::num_entries + entry];
  // The material type is decided in a fixed order: transparency first, then emission, then
  // metalness. An entry that is both transparent and metallic shows "Transparent".
  if (byte_at(material, transparency_shift) != 0)
    return material_transparent;
  if (emission_of(words, entry) > 0.0f)
    return material_emissive;
  if (byte_at(material, metalness_shift) != 0)
    return material_metal;
  return material_default;
}

// Switching the type keeps the roughness and hardness and sets what the type is made of.
void set_material_type(u32* words, u32 entry, int type)
{
  u32& material = words[PaletteManager::num_entries + entry];
  const u32 metalness = byte_at(material, metalness_shift);
  // Transparency is stored as byte 1 and not as a scaled value. Any existing metalness is kept
  // when switching to metal; a metalness of 0 becomes 255.
  material = with_byte(material, transparency_shift, type == material_transparent ? 1u : 0u);
  material =
      with_byte(material, metalness_shift, type == material_metal ? (metalness ? metalness : 255u) : 0u);
  const float emission = emission_of(words, entry);
  // An emissive entry keeps any emission above 0 and otherwise starts at 1; every other type gets
  // 0.
  set_emission(words, entry, type == material_emissive ? (emission > 0.0f ? emission : 1.0f) : 0.0f);
}

ImVec4 colour_of(u32 argb)
{
  // The stored word is ARGB with alpha in the top byte, while ImGui takes RGBA components from 0
  // to 1.
  return ImVec4(float((argb >> 16) & 0xFFu) / 255.0f, float((argb >> 8) & 0xFFu) / 255.0f,
                float(argb & 0xFFu) / 255.0f, float(argb >> 24) / 255.0f);
}
u32 argb_of(const float rgba[4])
{
  return (unit_byte(rgba[3]) << 24) | (unit_byte(rgba[0]) << 16) | (unit_byte(rgba[1]) << 8) |
         unit_byte(rgba[2]);
}

void row_label(const char* label)
{
  ImGui::AlignTextToFramePadding();
  ImGui::TextUnformatted(label);
  // The widget starts at eight font sizes from the row's left edge and fills the rest of the
  // width, so the widgets of all rows line up.
  ImGui::SameLine(ImGui::GetFontSize() * 8.0f);
  ImGui::SetNextItemWidth(-FLT_MIN);
}

// The rendering and physics values of one entry; true when a word changed.
bool edit_entry(u32* words, u32 entry)
{
  // Here the entry is the zero-based slot in each of the three word blocks. The callers pass the
  // palette index minus one.
  u32& colour = words[entry];
  u32& material = words[PaletteManager::num_entries + entry];
  bool changed = false;
  if (ImGui::CollapsingHeader("Rendering###list_rendering", ImGuiTreeNodeFlags_DefaultOpen))
  {
    row_label("Color");
    const ImVec4 shown = colour_of(colour);
    float rgba[4] = {shown.x, shown.y, shown.z, shown.w};
    if (ImGui::ColorEdit4("###color", rgba, ImGuiColorEditFlags_AlphaBar))
    {
      colour = argb_of(rgba);
      changed = true;
    }
    row_label("Material Type");
    // The type is derived from the words on every frame, not stored, so the combo follows slider
    // edits made to metalness or emission.
    int type = material_type_of(words, entry);
    if (ImGui::Combo("###material_type", &type, material_type_names, IM_ARRAYSIZE(material_type_names)))
    {
      set_material_type(words, entry, type);
      changed = true;
    }
    row_label("Roughness");
    float roughness = float(byte_at(material, roughness_shift)) / 255.0f;
    if (ImGui::SliderFloat("###roughness", &roughness, 0.0f, 1.0f, "%.3f", ImGuiSliderFlags_AlwaysClamp))
    {
      material = with_byte(material, roughness_shift, unit_byte(roughness));
      changed = true;
    }
    row_label("Metalmask");
    float metalness = float(byte_at(material, metalness_shift)) / 255.0f;
    if (ImGui::SliderFloat("###metalmask", &metalness, 0.0f, 1.0f, "%.3f", ImGuiSliderFlags_AlwaysClamp))
    {
      material = with_byte(material, metalness_shift, unit_byte(metalness));
      changed = true;
    }
    row_label("Emissive");
    float emission = emission_of(words, entry);
    // A stored emission that is not finite is shown as 0. The drag only accepts finite values, and
    // anything below 0 is raised to 0.
    if (!std::isfinite(emission))
      emission = 0.0f;
    if (ImGui::DragFloat("###emissive", &emission, 0.01f, 0.0f, FLT_MAX, "%.3f",
                         ImGuiSliderFlags_AlwaysClamp) &&
        std::isfinite(emission))
    {
      set_emission(words, entry, std::max(emission, 0.0f));
      changed = true;
    }
  }
  if (ImGui::CollapsingHeader("Physics###list_phsics", ImGuiTreeNodeFlags_DefaultOpen))
  {
    row_label("Hardness");
    // Hardness is edited as a whole byte from 0 to 255, unlike the other bytes, which are edited
    // as fractions from 0 to 1.
    int hardness = int(byte_at(material, hardness_shift));
    if (ImGui::SliderInt("###hardness", &hardness, 0, 255, "%d", ImGuiSliderFlags_AlwaysClamp))
    {
      material = with_byte(material, hardness_shift, u32(std::clamp(hardness, 0, 255)));
      changed = true;
    }
  }
  return changed;
}
} // namespace

bool edit_palette(Core::Ref palette, u32& selected_entry)
{
  u32* words = PaletteManager::get_words(palette);
  if (!words)
  {
    ImGui::TextDisabled("No palette");
    return false;
  }
  // The grid shows palette indices as voxels hold them: index 0 is air, index i uses entry i - 1.
  constexpr u32 group = 32;
  constexpr u32 row = 16;
  const float size = ImGui::GetFrameHeight();
  const ImGuiStyle& style = ImGui::GetStyle();
  // Each group of 32 indices takes a header line and two rows of 16 buttons, so the child is sized
  // to fit the whole grid without scrolling.
  const float height =
      float(PaletteManager::num_entries / group) *
      (ImGui::GetTextLineHeightWithSpacing() + float(group / row) * (size + style.ItemSpacing.y));
  // A selection outside the palette falls back to index 0.
  if (selected_entry >= PaletteManager::num_entries)
    selected_entry = 0;
  if (ImGui::BeginChild("###palette_color", ImVec2(0.0f, height + style.ItemSpacing.y)))
  {
    for (u32 index = 0; index < PaletteManager::num_entries; ++index)
    {
      // The header opens each group, for example "#032 - #063" at index 32. Buttons continue on
      // the same line except at the start of each row of 16.
      if (index % group == 0)
        ImGui::Text("#%03u - #%03u", index, index + group - 1);
      else if (index % row != 0)
        ImGui::SameLine();
      char label[48];
      if (index == 0)
        std::snprintf(label, sizeof(label), "Palette Index: #000 (Empty/Air)");
      else
        std::snprintf(label, sizeof(label), "Pelette Index: #%03u", index);
      // Index 0 has no entry and is drawn fully transparent; any other index shows the colour of
      // entry index − 1.
      const ImVec4 colour = index == 0 ? ImVec4(0.0f, 0.0f, 0.0f, 0.0f) : colour_of(words[index - 1]);
      if (ImGui::ColorButton(label, colour, ImGuiColorEditFlags_AlphaPreviewHalf, ImVec2(size, size)))
        selected_entry = index;
      // The selected button gets an outline two pixels wide in the text colour.
      if (index == selected_entry)
        ImGui::GetWindowDrawList()->AddRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(),
                                            ImGui::GetColorU32(ImGuiCol_Text), 0.0f, 0, 2.0f);
    }
  }
  // ImGui needs EndChild after every BeginChild, whether or not it returned true.
  ImGui::EndChild();

  if (selected_entry == 0)
  {
    ImGui::TextDisabled("Palette Index: #000 (Empty/Air) has no colour or material.");
    return false;
  }
  ImGui::Text("Pelette Index: #%03u", selected_entry);
  if (!edit_entry(words, selected_entry - 1))
    return false;
  // The palette is uploaded only after a word actually changed; frames without an edit return
  // false and skip it.
  PaletteManager::upload(palette);
  return true;
}
} // namespace Lumbra::Editor::PropertyEditor
