// The service tables: "lb_settings_i", "lb_save_data_i", "lb_input_system_i", "lb_physx_i",
// "lb_physics_i", "lb_debug_geometry_i", "lb_sound_i" and "lb_filesystem_i".
#include "core/app_hooks.h"
#include "core/audio/mixer.h"
#include "core/audio/sound_analysis.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/file_watcher.h"
#include "core/input/input.h"
#include "core/input/key_bindings.h"
#include "core/log.h"
#include "core/particles/particle_effects.h"
#include "core/particles/particle_system.h"
#include "core/physics/physics_queries.h"
#include "core/physics/physics_world.h"
#include "core/physics/spatial_queries.h"
#include "core/platform/files.h"
#include "core/platform/platform.h"
#include "core/plugins/engine_apis.h"
#include "core/settings.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/debug_geometry.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Core::ApiRegistry
{
namespace
{
// ---- Settings ----

const Setting* find_setting(const char* name)
{
  // The name is hashed before lookup; a null name counts as missing, and either way the warning is
  // logged.
  const Setting* setting = name ? get_setting(Name(hash_name(name))) : nullptr;
  if (!setting)
    LB_WARNING("Setting not found: '%s'.", name ? name : "");
  return setting;
}

// A typed read; a setting of another type reads as zero with a warning.
u32 read_setting(const char* name, Name type)
{
  // Every setting value is one u32 word; the caller's type name selects how it is read.
  const Setting* setting = find_setting(name);
  if (!setting)
    return 0;
  // A type mismatch reads as 0, which the float and bool reads turn into 0.0f and false.
  if (setting->type != type)
  {
    LB_WARNING("Setting '%s' is a '%s', not a '%s'.", name, setting->type.text(), type.text());
    return 0;
  }
  return setting->value;
}

// Looks up by the record's name hash and refuses a record whose type hash differs from the stored
// type, so a float cannot be written into a uint32 setting.
lb_bool write_setting(const lb_setting* record)
{
  if (!record)
    return 0;
  const Setting* setting = get_setting(Name(record->name));
  if (!setting)
  {
    LB_WARNING("Setting not found: '%s'.", Name(record->name).text());
    return 0;
  }
  if (setting->type.hash != record->type)
  {
    LB_WARNING("Setting '%s' is a '%s', not a '%s'.", setting->name.text(), setting->type.text(),
               Name(record->type).text());
    return 0;
  }
  // Name and type come from the stored setting; only the value comes from the record.
  set_setting(Setting{setting->name, setting->type, record->value});
  return 1;
}

lb_bool write_typed(const char* name, Name type, u32 value)
{
  if (!name)
    return 0;
  // The typed writes build a record from the hashed name and share the checks of write_setting.
  const lb_setting record{hash_name(name), type.hash, value};
  return write_setting(&record);
}

lb_settings_i settings_table = {
    [](const char* name, lb_setting* out) -> lb_bool
    {
      // The whole record is copied out when out is non-null; the result says only whether the
      // setting exists.
      const Setting* setting = find_setting(name);
      if (setting && out)
        *out = lb_setting{setting->name.hash, setting->type.hash, setting->value};
      return setting ? 1 : 0;
    },
    &write_setting,
    [](const char* name) { return read_setting(name, setting_type_uint32()); },
    [](const char* name, u32 value) { return write_typed(name, setting_type_uint32(), value); },
    [](const char* name)
    {
      const u32 bits = read_setting(name, setting_type_float());
      float value;
      // Float settings keep their bits in the u32 value; memcpy carries them across unchanged.
      std::memcpy(&value, &bits, sizeof(value));
      return value;
    },
    [](const char* name, float value)
    {
      u32 bits;
      std::memcpy(&bits, &value, sizeof(bits));
      return write_typed(name, setting_type_float(), bits);
    },
    [](const char* name) -> lb_bool { return read_setting(name, setting_type_bool()) != 0 ? 1 : 0; },
    [](const char* name, lb_bool value) { return write_typed(name, setting_type_bool(), value ? 1u : 0u); },
};

// ---- Save data ----

lb_save_data_i save_data_table = {
    [](const char* name, lb_ref root) -> lb_bool
    { return name && Components::World::save_data(name, Ref(root)) ? 1 : 0; },
    [](const char* name) -> lb_ref
    { return name ? Components::World::load_data(name).value : LB_INVALID_REF; },
};

// ---- Input ----

void put2(const glm::vec2& value, float* out)
{
  // Writes x, then y; a null out pointer is ignored.
  if (out)
    out[0] = value.x, out[1] = value.y;
}

lb_input_system_i input_table = {
    [](u32 key, u32 row) -> u32
    {
      // Keys at or past InputKey::Invalid and rows at or past input_rows read as 0 instead of
      // reaching the input state.
      if (key >= static_cast<u32>(Input::InputKey::Invalid) || row >= Input::input_rows)
        return 0;
      return static_cast<u32>(Input::get_key_state(static_cast<Input::InputKey>(key), static_cast<u8>(row)));
    },
    [](u32 axis, u32 controller)
    {
      // An axis or controller out of range reads as 0.0f.
      return axis < Input::controller_axis_count && controller < Input::input_rows
                 ? Input::get_axis_state(static_cast<u8>(axis), static_cast<u8>(controller))
                 : 0.0f;
    },
    [](float* out) { put2(Input::get_mouse_pos(), out); },
    [](float* out) { put2(Input::get_mouse_pos_relative(), out); },
    [](float* out) { put2(Input::get_mouse_wheel(), out); },
    [](lb_name binding) -> u32
    { return static_cast<u32>(Input::key_binding_state(Input::global_key_bindings(), Name(binding))); },
};

// ---- Physics ----

lb_physx_i physx_table = {
    []() { return PhysicsWorld::native_dispatcher(); },
    []() { return PhysicsWorld::native_scene(); },
    [](lb_ref shape) -> void*
    { return PhysicsWorld::native_body(Voxels::VoxelShapeManager::get_physics_body(Ref(shape))); },
};

// A null pointer becomes the zero vector, so a plugin may leave an optional position out.
glm::vec3 vec3_of(const float* values)
{
  return values ? glm::vec3(values[0], values[1], values[2]) : glm::vec3(0.0f);
}

glm::quat quat_of(const float* wxyz)
{
  // A null rotation becomes the identity quaternion, taken in w, x, y, z order.
  return wxyz ? glm::quat(wxyz[0], wxyz[1], wxyz[2], wxyz[3]) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

bool query_shape(const lb_query_shape* shape, QueryShape& out)
{
  // Shape types 0 to 2 are accepted and cast straight to QueryShapeType; anything higher is
  // refused.
  if (!shape || shape->type > 2)
  {
    LB_WARNING("A plugin's physics query has no shape or an unknown shape type.");
    return false;
  }
  out.type = static_cast<QueryShapeType>(shape->type);
  out.radius = shape->radius;
  out.half_height = shape->half_height;
  // Every size field is copied whatever the type; a null half_extents becomes zero.
  out.half_extents = vec3_of(shape->half_extents);
  return true;
}

// The voxel shapes' bodies, as the sphere queries of the spatial queries see them.
constexpr u32 shape_groups = 1;

void put_hit(const glm::vec3& position, const glm::vec3& normal, float distance, u32 node,
             lb_physics_hit* hit)
{
  // A null hit record is allowed; callers still get the found or not-found result.
  if (!hit)
    return;
  hit->distance = distance;
  for (int i = 0; i < 3; ++i)
  {
    hit->position[i] = position[i];
    hit->normal[i] = normal[i];
  }
  // node carries the hit's node handle or the body's user data, as the caller provides.
  hit->node = node;
}

lb_bool put_query_hit(const SpatialQueries::PhysicsQueryHit& found, lb_physics_hit* hit)
{
  if (found.hit)
    put_hit(found.position, found.normal, found.distance, found.node.value, hit);
  return found.hit ? 1 : 0;
}

lb_physics_i physics_table = {
    [](const float* origin, const float* direction, float distance, lb_physics_hit* hit)
    {
      // The raycast and sphere sweep go through the spatial queries; the shape sweep and overlap
      // below call the physics world directly with shape_groups.
      return put_query_hit(SpatialQueries::raycast_physics(vec3_of(origin), vec3_of(direction), distance),
                           hit);
    },
    [](const float* center, float radius, const float* direction, float distance, lb_physics_hit* hit)
    {
      return put_query_hit(
          SpatialQueries::sweep_sphere(vec3_of(center), radius, vec3_of(direction), distance), hit);
    },
    [](const float* center, float radius) -> lb_ref
    {
      const SpatialQueries::PhysicsOverlapHit found = SpatialQueries::overlap_sphere(vec3_of(center), radius);
      // Only one overlapping node is reported, or LB_INVALID_REF when nothing overlaps.
      return found.hit ? found.node.value : LB_INVALID_REF;
    },
    [](const lb_query_shape* shape, const float* position, const float* rotation, const float* direction,
       float distance, lb_physics_hit* hit) -> lb_bool
    {
      QueryShape query;
      SceneQueryHit found;
      const glm::vec3 along = vec3_of(direction);
      // A zero direction is refused before glm::normalize, which would otherwise divide by zero; a
      // bad shape or a miss also gives 0.
      if (!query_shape(shape, query) || glm::length(along) == 0.0f ||
          !PhysicsWorld::sweep(query, vec3_of(position), quat_of(rotation), glm::normalize(along), distance,
                               shape_groups, QueryFlags::all, &found))
        return 0;
      // The body's user data is reported as the hit node.
      put_hit(found.position, found.normal, found.distance, found.user_data, hit);
      return 1;
    },
    [](const lb_query_shape* shape, const float* position, const float* rotation) -> lb_ref
    {
      QueryShape query;
      if (!query_shape(shape, query))
        return LB_INVALID_REF;
      const PhysicsBody body =
          PhysicsWorld::overlap(query, vec3_of(position), quat_of(rotation), shape_groups, QueryFlags::all);
      // invalid_body means nothing overlaps; otherwise the result is the body's user data.
      return body == invalid_body ? LB_INVALID_REF : PhysicsWorld::get_user_data(body);
    },
};

// ---- Debug geometry: nothing is drawn (and nothing fails) without a renderer ----

namespace Debug = Renderer::DebugGeometry;

glm::vec4 color_of(const float* rgba)
{
  // A null colour becomes all ones, which is opaque white.
  return rgba ? glm::vec4(rgba[0], rgba[1], rgba[2], rgba[3]) : glm::vec4(1.0f);
}

lb_debug_geometry_i debug_geometry_table = {
    [](const float* start, const float* end, const float* color) -> lb_bool {
      // add_line is reached only with a renderer, and its own result is passed on.
      return Debug::is_initialized() && Debug::add_line(vec3_of(start), vec3_of(end), color_of(color)) ? 1
                                                                                                       : 0;
    },
    [](const float* vertices, u32 count, const float* color) -> u32
    {
      // vertices holds count points of three floats each; the result is add_triangles' own count,
      // or 0 without a renderer or data.
      if (!Debug::is_initialized() || !vertices)
        return 0;
      Array<glm::vec3> points(count);
      for (u32 i = 0; i < count; ++i)
        points[i] = vec3_of(vertices + 3 * i);
      return Debug::add_triangles(points.data(), count, color_of(color));
    },
    [](const float* center, const float* half, const float* rotation, const float* color, lb_bool solid)
    {
      if (Debug::is_initialized())
        Debug::add_box(vec3_of(center), vec3_of(half), quat_of(rotation), color_of(color), solid != 0);
    },
    [](const float* center, float radius, const float* color)
    {
      if (Debug::is_initialized())
        Debug::add_sphere(vec3_of(center), radius, color_of(color));
    },
    [](const float* origin, const float* rotation, float size)
    {
      if (Debug::is_initialized())
        Debug::add_axis_cross(vec3_of(origin), quat_of(rotation), size);
    },
    [](const float* origin, const float* direction, float length, const float* color)
    {
      if (!Debug::is_initialized())
        return;
      const glm::vec3 from = vec3_of(origin);
      const glm::vec3 along = vec3_of(direction);
      // A zero direction draws nothing, as it cannot be normalized.
      if (glm::length(along) == 0.0f)
        return;
      // The tip lies length units along the normalized direction: origin (0,0,0), direction
      // (0,2,0) and length 4 give a tip at (0,4,0) and a tip sphere of radius 0.2.
      const glm::vec3 tip = from + glm::normalize(along) * length;
      Debug::add_line(from, tip, color_of(color));
      Debug::add_sphere(tip, length * 0.05f, color_of(color), 8);
    },
    [](lb_bool enabled)
    {
      if (Debug::is_initialized())
        Debug::set_culling(enabled != 0);
    },
    []() -> lb_bool { return Debug::is_initialized() && Debug::get_culling() ? 1 : 0; },
    [](const float* position)
    {
      if (!Debug::is_initialized())
        return;
      // A position sets the culling position override; null clears it.
      if (position)
      {
        const glm::vec3 at = vec3_of(position);
        Debug::set_culling_position_override(&at);
      }
      else
        Debug::set_culling_position_override(nullptr);
    },
};

// ---- Sound ----

namespace Mixer = Audio::Mixer;

lb_sound_i sound_table = {
    [](const char* effect) -> u64
    {
      // The instance is started at once; its id is what the stop and position entries take.
      const u64 id = Mixer::play_effect(Name(effect));
      Mixer::start_instance(id);
      return id;
    },
    [](u64 id) { Mixer::stop_instance(id); },
    [](u64 id, const float* xyz)
    {
      // A null position leaves the instance where it was.
      if (xyz)
        Mixer::set_instance_position(id, vec3_of(xyz));
    },
    [](float** bins, i32* count)
    {
      // Either out pointer may be null; bins receives the engine's smoothed spectrum, and count
      // receives spectrum_bins.
      if (bins)
        *bins = const_cast<float*>(Audio::smoothed_spectrum_bins());
      if (count)
        *count = static_cast<i32>(Audio::spectrum_bins);
    },
};

// ---- Particles ----

namespace ParticleSystem = Particles::ParticleSystem;

// Handles are checked by the particle system: a stale or invalid one changes nothing. Values
// that are not finite are refused here with a warning.
lb_particle_system_i particle_system_table = {
    [](lb_name effect_name, const float* position, float duration, lb_bool burst) -> lb_particle_emitter
    {
      // An effect name that is not found gives invalid_emitter and a warning; no emitter is
      // created.
      const Ref effect = Particles::ParticleEffects::find(Name(effect_name));
      if (!effect.valid())
      {
        LB_WARNING(
            "A plugin asked for the particle effect '%s', which does not exist; no emitter is created.",
            Name(effect_name).text());
        return ParticleSystem::invalid_emitter;
      }
      const glm::vec3 place = position ? vec3_of(position) : glm::vec3(0.0f);
      // burst is any non-zero lb_bool; position falls back to the origin.
      return ParticleSystem::create_emitter(effect, place, duration, burst != 0);
    },
    [](lb_particle_emitter emitter) { ParticleSystem::stop_emitter(emitter); },
    [](lb_particle_emitter emitter, lb_ref node) { ParticleSystem::attach_emitter(emitter, Ref(node)); },
    [](lb_particle_emitter emitter, float rate)
    {
      if (!std::isfinite(rate) || rate < 0.0f)
        LB_WARNING("A plugin gave a particle emitter the spawn rate %f; the emitter keeps its rate.",
                   double(rate));
      ParticleSystem::set_emitter_spawn_rate(emitter, rate);
    },
    [](lb_particle_emitter emitter, const float* xyz)
    {
      // A null vector leaves the emitter unchanged, here and in the direction entry below.
      if (xyz)
        ParticleSystem::set_emitter_position(emitter, vec3_of(xyz));
    },
    [](lb_particle_emitter emitter, float scale)
    {
      if (!std::isfinite(scale))
        LB_WARNING(
            "A plugin gave a particle emitter a scale that is not a number; the emitter keeps its scale.");
      ParticleSystem::set_emitter_scale(emitter, scale);
    },
    [](lb_particle_emitter emitter, const float* xyz)
    {
      if (xyz)
        ParticleSystem::set_emitter_direction(emitter, vec3_of(xyz));
    },
};

// ---- Files ----

lb_bool load_file(const char* path, void** data, u64* size)
{
  // Null outputs or a path outside the data sources fail before any read.
  if (!path || !data || !size || !is_safe_data_path(path))
  {
    LB_WARNING("A plugin asked for the file '%s', which is not a path inside the data sources.",
               path ? path : "");
    return 0;
  }
  Array<u8> bytes;
  // Reads from the resource sources; a failed read gives 0 and leaves data and size untouched.
  if (!read_file(path, bytes, SourceFlags::resources))
    return 0;
  // The copy comes from base_api's allocator, with one extra byte set to zero so text files can be
  // read as C strings. size leaves that byte out, and the plugin returns the buffer through the
  // table's free entry.
  auto* copy = static_cast<u8*>(base_api()->allocate(bytes.size() + 1, 8));
  if (!copy)
    return 0;
  std::memcpy(copy, bytes.data(), bytes.size());
  copy[bytes.size()] = 0;
  *data = copy;
  *size = bytes.size();
  return 1;
}

lb_bool write_file(const char* path, const void* data, u64 size)
{
  // A null buffer is allowed only for an empty file.
  if (!path || (!data && size != 0) || !is_safe_data_path(path))
  {
    LB_WARNING("A plugin tried to write '%s', which is not a path inside the data folder.", path ? path : "");
    return 0;
  }
  std::string folder;
  if (!active_data_source_folder(folder))
    return 0;
  // The path is taken relative to the active data source folder; with no such folder, the write
  // fails.
  const std::string target = folder + "/" + path;
  // The parent folder is created first, then the file is written atomically.
  return Platform::create_parent_folder(target) && Platform::write_file_atomically(target, data, size) ? 1
                                                                                                       : 0;
}

// Every callback a plugin watches with, so that those of an unloaded plugin can be dropped.
Array<lb_file_changed_fn> plugin_watches;

u32 add_file_watch(const char* folder, lb_file_changed_fn callback)
{
  // Both folder and callback are required, and the folder must pass is_safe_data_path.
  if (!folder || !callback || !is_safe_data_path(folder))
  {
    LB_WARNING("A plugin's file watch needs a folder inside the data sources and a callback.");
    return 0;
  }
  const u32 watched = SimpleFileWatcher::watch_directory(folder, callback);
  // A callback is recorded once even when it watches several folders, and only when
  // watch_directory returned non-zero.
  if (watched != 0 &&
      std::find(plugin_watches.begin(), plugin_watches.end(), callback) == plugin_watches.end())
    plugin_watches.push_back(callback);
  return watched;
}

u32 remove_file_watch(lb_file_changed_fn callback)
{
  if (!callback)
    return 0;
  // Drops the callback from the plugin list, then returns however many watches unwatch removed.
  std::erase(plugin_watches, callback);
  return SimpleFileWatcher::unwatch(callback);
}

// The last entry frees buffers from load_file with the same base_api allocator.
lb_filesystem_i filesystem_table = {
    &load_file, &write_file, &add_file_watch, &remove_file_watch, [](void* data) { base_api()->free(data); },
};
} // namespace

u32 remove_plugin_file_watches(void* library)
{
  u32 removed = 0;
  // Walks backward because remove_file_watch erases from plugin_watches; entries before i keep
  // their places.
  for (size_t i = plugin_watches.size(); i-- > 0;)
    if (Platform::library_contains(library, reinterpret_cast<const void*>(plugin_watches[i])))
      removed += remove_file_watch(plugin_watches[i]);
  // The sum of the unwatch counts of every callback whose code lies in library.
  return removed;
}

// Each accessor returns a static table shared by all callers.
lb_settings_i* settings_api()
{
  return &settings_table;
}
lb_save_data_i* save_data_api()
{
  return &save_data_table;
}
lb_input_system_i* input_system_api()
{
  return &input_table;
}
lb_particle_system_i* particle_system_api()
{
  return &particle_system_table;
}
lb_physx_i* physx_api()
{
  return &physx_table;
}
lb_physics_i* physics_api()
{
  return &physics_table;
}
lb_debug_geometry_i* debug_geometry_api()
{
  return &debug_geometry_table;
}
lb_sound_i* sound_api()
{
  return &sound_table;
}
lb_filesystem_i* filesystem_api()
{
  return &filesystem_table;
}
} // namespace Lumbra::Core::ApiRegistry
