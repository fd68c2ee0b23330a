// Light components: the property fields on the shared component plumbing, and the frame's light
// records for the first camera's view.
#include "core/components/light_manager.h"

#include "core/components/component_family.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/light_clusters.h"
#include "renderer/src/post_effects.h"
#include "renderer/src/renderer.h"

#include <cmath>

namespace Lumbra::Core::Components::LightManager
{
namespace
{
namespace DrawCalls = Renderer::DrawCalls;
namespace LightBuffer = Renderer::LightBuffer;

ComponentFamily family;

struct State
{
  u32 radius = 0;
  u32 color = 0;
  u32 intensity = 0;
  u32 ies_profile_name = 0;
  u32 fog_intensity = 0;
  u32 shadow_intensity = 0;
  bool updater_added = false;
  bool written_once = false;
  u32 written_frame = 0;                // the renderer's frame counter when the records were last written
  Array<Renderer::LightRecord> records; // this frame's records, for the cluster assignment
} state;

template <typename T> T get(u32 field, Ref light, const T& fallback)
{
  return family_live(family, light) ? family_field<T>(family, field, light) : fallback;
}
template <typename T> void set(u32 field, Ref light, const T& value)
{
  if (family_live(family, light))
    family_field<T>(family, field, light) = value;
}

// The draw calls module drops its hooks when it shuts down, so the updater is (re)attached
// whenever a light is made rather than once at start-up (the renderer starts after this manager).
void attach_updater()
{
  if (!DrawCalls::is_initialized())
    return;
  DrawCalls::remove_render_data_updater(&update_render_data);
  DrawCalls::add_render_data_updater(&update_render_data);
  state.updater_added = true;
}
} // namespace

// ---- Lifecycle ----

void init()
{
  if (!begin_family(family, "Light", TypeIds::light, "Initializing Light Component Manager..."))
    return;
  ComponentStorage& storage = family.storage;
  state = State{};
  state.radius = add_field(storage, "radius", "float", default_radius);
  state.color = add_field(storage, "color", "vec3", default_color);
  state.intensity = add_field(storage, "intensity", "float", default_intensity);
  state.ies_profile_name = add_field(storage, "iesProfileName", "name", Name());
  state.fog_intensity = add_field(storage, "fogIntensity", "float", default_fog_intensity);
  state.shadow_intensity = add_field(storage, "shadowIntensity", "float", default_shadow_intensity);
  // Worlds, prefabs and plugins create through the table: their lights must attach the updater too.
  ComponentOperations operations = family_operations<family>();
  operations.create = &create;
  register_family(family, operations, family_serializer<family>());
}

void shutdown()
{
  if (!family.initialized)
    return;
  if (state.updater_added && DrawCalls::is_initialized())
    DrawCalls::remove_render_data_updater(&update_render_data);
  shutdown_family(family);
  state = State{};
}

bool is_initialized()
{
  return family.initialized;
}

Ref create(Ref entity)
{
  const Ref light = family_create(family, entity);
  if (light.valid())
    attach_updater();
  return light;
}

void destroy(Ref light)
{
  family_destroy(family, light);
}
void reset(Ref light)
{
  family_reset(family, light);
}
bool is_live(Ref light)
{
  return family_live(family, light);
}
u32 get_num_active()
{
  return family_count(family);
}
Ref get_light_at(u32 position)
{
  return family_component_at(family, position);
}
Ref get_component(Ref entity)
{
  return family_component_of(family, entity);
}
Ref get_entity(Ref light)
{
  return family_entity_of(family, light);
}

// ---- Properties ----

float get_radius(Ref light)
{
  return get(state.radius, light, default_radius);
}
void set_radius(Ref light, float radius)
{
  set(state.radius, light, radius);
}
glm::vec3 get_color(Ref light)
{
  return get(state.color, light, default_color);
}
void set_color(Ref light, const glm::vec3& color)
{
  set(state.color, light, color);
}
float get_intensity(Ref light)
{
  return get(state.intensity, light, default_intensity);
}
void set_intensity(Ref light, float intensity)
{
  set(state.intensity, light, intensity);
}
Name get_ies_profile_name(Ref light)
{
  return get(state.ies_profile_name, light, Name());
}
void set_ies_profile_name(Ref light, Name name)
{
  set(state.ies_profile_name, light, name);
}
float get_fog_intensity(Ref light)
{
  return get(state.fog_intensity, light, default_fog_intensity);
}
void set_fog_intensity(Ref light, float fog_intensity)
{
  set(state.fog_intensity, light, fog_intensity);
}
float get_shadow_intensity(Ref light)
{
  return get(state.shadow_intensity, light, default_shadow_intensity);
}
void set_shadow_intensity(Ref light, float shadow_intensity)
{
  set(state.shadow_intensity, light, shadow_intensity);
}

Variant get_property(Ref light, const char* name)
{
  return family_get_property(family, light, name);
}
bool set_property(Ref light, const char* name, const Variant& value)
{
  return family_set_property(family, light, name, value);
}

// ---- Frame records ----

u32 write_light_records(const Renderer::CameraView& view)
{
  LightBuffer::begin_frame_records();
  if (!family.initialized || !LightBuffer::is_initialized())
    return 0;
  const ComponentStorage& storage = family.storage;
  const float* radii = field_array<float>(storage, state.radius);
  const glm::vec3* colors = field_array<glm::vec3>(storage, state.color);
  const float* intensities = field_array<float>(storage, state.intensity);
  const float* fog_intensities = field_array<float>(storage, state.fog_intensity);
  const float* shadow_intensities = field_array<float>(storage, state.shadow_intensity);
  const Ref* owners = field_array<Ref>(storage, owner_field);
  // Lights are pre-exposed by the post effects' blend target, like the rest of the lit image.
  const float pre_exposure = Renderer::PostEffects::is_initialized()
                                 ? std::exp2(Renderer::PostEffects::get_target_values().pre_exposure)
                                 : 1.0f;
  const Renderer::ViewFrustum frustum = Renderer::frustum_of(view);
  u32 written = 0;
  state.records.clear();
  for (u32 i = 0; i < active_count(storage); ++i)
  {
    const float radius = radii[i];
    // Negated comparisons: NaN fails them too.
    if (!(radius > 0.0f) || !std::isfinite(radius) || !(intensities[i] >= min_intensity))
      continue;
    const Ref node = EntityManager::get_node(owners[i]);
    if (!NodeManager::is_live(node) || NodeManager::is_disabled(node))
      continue;
    const glm::vec3 position = NodeManager::get_world_position(node);
    if (!Renderer::sphere_in_frustum(frustum, position, radius))
      continue;
    Renderer::LightRecord record;
    record.view_position = glm::vec3(view.view * glm::vec4(position, 1.0f));
    record.radius = radius;
    record.world_position = glm::vec4(position, 1.0f);
    record.color = colors[i];
    record.intensity = intensities[i] * pre_exposure;
    // IES profiles are not loaded yet: no direction and no profile image.
    record.direction = glm::vec4(0.0f);
    record.ies_profile = -1;
    record.zero = 0;
    record.fog_intensity = fog_intensities[i];
    record.shadow_intensity = shadow_intensities[i];
    record.flags = 0;
    if (!LightBuffer::append_record(record))
      break;
    state.records.push_back(record);
    ++written;
  }
  LightBuffer::flush_records();
  // The buffer's memory is write-combined: the clusters read the copy kept here.
  if (Renderer::LightClusters::is_initialized())
    Renderer::LightClusters::write_frame_records(view, state.records.data(), written);
  return written;
}

void update_render_data(const Renderer::CameraView& view, u32 camera_slot)
{
  // The lights are gathered for the frame's first camera only; a frame that comes back to it
  // after another camera keeps the records it has.
  const u32 frame = Renderer::get_frame_counter();
  if (camera_slot != 0 || (state.written_once && state.written_frame == frame))
    return;
  write_light_records(view);
  state.written_once = true;
  state.written_frame = frame;
}
} // namespace Lumbra::Core::Components::LightManager
