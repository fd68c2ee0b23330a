// The component tables of cameras, lights, post-effect volumes, flipbook animations, camera
// controllers, scripts and custom data.
#include "core/components/camera_controller_manager.h"
#include "core/components/camera_manager.h"
#include "core/components/custom_data_manager.h"
#include "core/components/flipbook_animation_manager.h"
#include "core/components/light_manager.h"
#include "core/components/post_effect_volume_manager.h"
#include "core/log.h"
#include "core/plugins/api_components.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/engine_apis.h"
#include "core/plugins/script_manager.h"

#include <charconv>
#include <cstring>

namespace Lumbra::Core::ApiRegistry
{
namespace
{
using namespace Components;

// Managers without a dense listing: the components in the order of their entities.
Ref flipbook_at(u32 index)
{
  // Serves as the positional lookup of the flipbook table; the same search backs controller_at and
  // custom_data_at under their own type names.
  return ComponentBlock::nth_component(LB_NAME("FlipbookAnimation"), index);
}
Ref controller_at(u32 index)
{
  return ComponentBlock::nth_component(LB_NAME("CameraController"), index);
}

// Each of these tables is only the shared component block (manager, type name and positional
// lookup), with the last two slots left empty.
lb_component_camera_i camera_table = {
    LB_COMPONENT_BLOCK_OF(CameraManager, "Camera", CameraManager::get_camera_at, nullptr, nullptr),
};

lb_component_script_i script_table = {
    LB_COMPONENT_BLOCK_OF(ScriptManager, "Script", ScriptManager::get_component_at, nullptr, nullptr),
};

lb_component_light_i light_table = {
    LB_COMPONENT_BLOCK_OF(LightManager, "Light", LightManager::get_light_at, nullptr, nullptr),
};

lb_component_post_effect_volume_i post_effect_volume_table = {
    LB_COMPONENT_BLOCK_OF(PostEffectVolumeManager, "PostEffectVolume",
                          PostEffectVolumeManager::get_component_at, nullptr, nullptr),
};

lb_component_flipbook_animation_i flipbook_table = {
    LB_COMPONENT_BLOCK_OF(FlipbookAnimationManager, "FlipbookAnimation", flipbook_at, nullptr, nullptr),
    [](lb_ref c) -> u32
    {
      // A stale handle reads as frame 0, the same value a live flipbook can show.
      return FlipbookAnimationManager::is_live(Ref(c)) ? FlipbookAnimationManager::get_displayed_frame(Ref(c))
                                                       : 0;
    },
    [](lb_ref c, u32 frame)
    {
      if (!FlipbookAnimationManager::is_live(Ref(c)))
        return;
      // Refused rather than narrowed: frame 300 would otherwise become 44 through the u8 cast
      // below.
      if (frame > 255)
      {
        LB_WARNING("Flipbook frame %u does not fit in a byte; the frame stays as it was.", frame);
        return;
      }
      FlipbookAnimationManager::set_current_frame(Ref(c), static_cast<u8>(frame));
    },
};

lb_component_camera_controller_i camera_controller_table = {
    LB_COMPONENT_BLOCK_OF(CameraControllerManager, "CameraController", controller_at, nullptr, nullptr),
    [](lb_ref c, lb_ref node)
    {
      // Only the controller is checked; node is forwarded as given.
      if (CameraControllerManager::is_live(Ref(c)))
        CameraControllerManager::set_target(Ref(c), Ref(node));
    },
    [](lb_ref c) -> lb_ref
    {
      // A stale controller reports LB_INVALID_REF as its target.
      return CameraControllerManager::is_live(Ref(c)) ? CameraControllerManager::get_target(Ref(c)).value
                                                      : LB_INVALID_REF;
    },
    [](lb_ref c, const float* angles)
    {
      // angles must point at three floats; a null pointer leaves the controller as it was.
      if (CameraControllerManager::is_live(Ref(c)) && angles)
        CameraControllerManager::snap_angles(Ref(c), glm::vec3(angles[0], angles[1], angles[2]));
    },
};

// ---- Custom data: the values are named by their position in the list ----

bool custom_data_live(lb_ref c)
{
  return CustomDataManager::is_live(Ref(c));
}

// The position a name stands for, or false with the engine's usual warning.
bool value_index(lb_ref c, const char* name, u32& index)
{
  // end is taken only for a non-null name, and a null name gets a failed parse result, so the test
  // below has one shape for every case.
  const char* end = name ? name + std::strlen(name) : nullptr;
  const auto parsed =
      name ? std::from_chars(name, end, index) : std::from_chars_result{nullptr, std::errc::invalid_argument};
  // Accepts only a name made wholly of decimal digits that lies inside the current list. With
  // three values, "2" passes, while "3", "2a", "-1", an empty string and a number too large for
  // u32 all fail.
  if (name && parsed.ec == std::errc() && parsed.ptr == end && *name &&
      index < CustomDataManager::get_data(Ref(c)).size())
    return true;
  // One warning covers every failure, whether the text does not parse or the position is past the
  // end.
  LB_WARNING("Failed to find property named '%s'!", name ? name : "");
  return false;
}

Variant custom_data_get(Ref c, const char* name)
{
  u32 index = 0;
  // Liveness is tested first, so a stale handle never reaches get_data; any failure reads as an
  // empty Variant.
  return custom_data_live(c.value) && value_index(c.value, name, index)
             ? CustomDataManager::get_data(c)[index]
             : Variant{};
}

bool custom_data_set(Ref c, const char* name, const Variant& value)
{
  u32 index = 0;
  if (!custom_data_live(c.value) || !value_index(c.value, name, index))
    return false;
  // The list is copied, changed at one position and written back whole through set_data.
  Array<Variant> values = CustomDataManager::get_data(c);
  // No conversion happens: a value must carry the type already stored at that position.
  if (values[index].type != value.type)
  {
    LB_WARNING("Variant type mismatch. Expected '%s', got '%s'!", values[index].type.text(),
               value.type.text());
    return false;
  }
  values[index] = value;
  CustomDataManager::set_data(c, values.data(), static_cast<u32>(values.size()));
  return true;
}

u32 custom_data_names(lb_ref c, const char** names, u32 capacity)
{
  if (!custom_data_live(c))
    return 0;
  const u32 count = static_cast<u32>(CustomDataManager::get_data(Ref(c)).size());
  // Names are the decimal positions "0", "1" and so on, written up to capacity. For a live
  // component the result is the full count, so with five values and capacity three, three names
  // are written and 5 is returned.
  for (u32 i = 0; i < count && i < capacity && names; ++i)
    names[i] = Name(std::to_string(i).c_str()).text();
  return count;
}

Ref custom_data_at(u32 index)
{
  return ComponentBlock::nth_component(LB_NAME("CustomData"), index);
}

// Entries follow the layout of lb_component_custom_data_i. Unlike the tables above, it is written
// out by hand, and create and destroy go through ComponentBlock under the name "CustomData".
lb_component_custom_data_i custom_data_table = {
    []() -> lb_name { return LB_NAME("CustomData").hash; },
    [](lb_ref e) { return ComponentBlock::create(LB_NAME("CustomData"), e); },
    [](lb_ref c) { ComponentBlock::destroy(LB_NAME("CustomData"), c); },
    nullptr,
    []() { return CustomDataManager::get_num_active(); },
    [](lb_ref e) -> lb_ref { return CustomDataManager::get_component(Ref(e)).value; },
    [](u32 i) -> lb_ref { return custom_data_at(i).value; },
    [](lb_ref c)
    { return ComponentBlock::index_of(c, CustomDataManager::get_num_active(), &custom_data_at); },
    [](lb_ref c) -> lb_bool { return custom_data_live(c) ? 1 : 0; },
    [](lb_ref c) -> lb_ref
    {
      // A stale component has no owner and gives LB_INVALID_REF.
      return custom_data_live(c) ? ComponentBlock::owner_of(LB_NAME("CustomData"), Ref(c)).value
                                 : LB_INVALID_REF;
    },
    [](lb_ref c, const char* name) { return to_api(custom_data_get(Ref(c), name)); },
    [](lb_ref c, const char* name, lb_variant value) -> lb_bool
    { return custom_data_set(Ref(c), name, from_api(value)) ? 1 : 0; },
    [](lb_ref c, const char* name) { return ComponentBlock::property_type(c, name, &custom_data_get); },
    [](lb_ref c, const char* name) -> lb_bool
    {
      u32 index = 0;
      const char* end = name ? name + std::strlen(name) : nullptr;
      // The digit test of value_index without its warning, so a plugin can probe a name quietly.
      return name && *name && custom_data_live(c) && std::from_chars(name, end, index).ptr == end &&
                     index < CustomDataManager::get_data(Ref(c)).size()
                 ? 1
                 : 0;
    },
    &custom_data_names,
    [](lb_ref c) -> u32 { return static_cast<u32>(CustomDataManager::get_data(Ref(c)).size()); },
    [](lb_ref c, u32 index)
    {
      // No liveness test here; a position at or past the end of the list reads as an empty
      // Variant.
      const Array<Variant>& values = CustomDataManager::get_data(Ref(c));
      return index < values.size() ? to_api(values[index]) : to_api(Variant{});
    },
    [](lb_ref c, const lb_variant* values, u32 count)
    {
      // A null array is accepted only with count 0, which replaces the list with an empty one.
      if (!custom_data_live(c) || (!values && count != 0))
        return;
      Array<Variant> list;
      for (u32 i = 0; i < count; ++i)
        list.push_back(from_api(values[i]));
      // The whole list is replaced, so the values and types at every position may change.
      CustomDataManager::set_data(Ref(c), list.data(), count);
    },
    [](lb_ref c, lb_variant value)
    {
      if (!custom_data_live(c))
        return;
      // Appends by copying, pushing and writing back: a list of two becomes three, and the new
      // value is named "2".
      Array<Variant> list = CustomDataManager::get_data(Ref(c));
      list.push_back(from_api(value));
      CustomDataManager::set_data(Ref(c), list.data(), static_cast<u32>(list.size()));
    },
};
} // namespace

void register_gameplay_component_apis()
{
  // Each table is registered under its interface name for lookup by plugins.
  register_api("lb_component_custom_data_i", &custom_data_table);
  register_api("lb_component_flipbook_animation_i", &flipbook_table);
  register_api("lb_component_post_effect_volume_i", &post_effect_volume_table);
  register_api("lb_component_camera_i", &camera_table);
  register_api("lb_component_script_i", &script_table);
  register_api("lb_component_light_i", &light_table);
}

// The camera controller table has its own registration call, apart from the other gameplay tables.
void register_camera_controller_api()
{
  register_api("lb_component_camera_controller_i", &camera_controller_table);
}
} // namespace Lumbra::Core::ApiRegistry
