// Light components ("Light"): point lights at their entity's node, with a radius at which their
// light ends, a colour and intensity, and how much they light fog and cast shadows. Each frame the
// lights that reach the first camera's view become the frame's records in the renderer's light
// buffer (renderer/src/light_buffer.h). Main thread only.
#pragma once
#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"
#include "renderer/src/camera_view.h"

#include <glm/glm.hpp>

namespace Lumbra::Core::Components::LightManager
{
// Property defaults.
constexpr float default_radius = 5.0f;
constexpr float default_intensity = 5.0f;
constexpr float default_fog_intensity = 1.0f;
constexpr float default_shadow_intensity = 0.0f;
inline const glm::vec3 default_color{1.0f, 1.0f, 1.0f};
// Lights dimmer than this (the float epsilon) add nothing and get no record.
constexpr float min_intensity = 1.1920929e-7f;

// Logs "Initializing Light Component Manager..." and registers "Light" (TypeIds::light) with its
// operations and serializer.
void init();
void shutdown();
bool is_initialized();

Ref create(Ref entity);
void destroy(Ref light);
void reset(Ref light); // writes the property defaults
bool is_live(Ref light);
u32 get_num_active();
Ref get_light_at(u32 dense_position); // slot-form handle
Ref get_component(Ref entity);        // the light of an entity, or the invalid handle
Ref get_entity(Ref light);

// ---- Properties ----
// Values are kept as given; a light whose radius is not a positive finite number or whose
// intensity is below min_intensity simply lights nothing.

float get_radius(Ref light);
void set_radius(Ref light, float radius);
glm::vec3 get_color(Ref light); // linear
void set_color(Ref light, const glm::vec3& color);
float get_intensity(Ref light);
void set_intensity(Ref light, float intensity);
Name get_ies_profile_name(Ref light);
void set_ies_profile_name(Ref light, Name name);
float get_fog_intensity(Ref light);
void set_fog_intensity(Ref light, float fog_intensity);
float get_shadow_intensity(Ref light);
void set_shadow_intensity(Ref light, float shadow_intensity);

// Reflected and file names: "radius", "color", "intensity", "iesProfileName", "fogIntensity",
// "shadowIntensity".
Variant get_property(Ref light, const char* name);
bool set_property(Ref light, const char* name, const Variant& value);

// ---- Frame records ----

// Starts the light buffer's records of the current frame over and appends one for every light
// whose node is enabled, whose radius is positive and finite, whose intensity is at least
// min_intensity and whose sphere (world position, radius) touches the view. Returns the number
// of records written.
u32 write_light_records(const Renderer::CameraView& view);
// The render data updater (registered with the draw calls while lights exist): writes the records
// for camera slot 0, once per frame.
void update_render_data(const Renderer::CameraView& view, u32 camera_slot);
} // namespace Lumbra::Core::Components::LightManager
