// Post-effect volume components ("PostEffectVolume"): a sphere of the world in which a named post
// effect applies, fading in over `blendRange` at its edge, the higher `priority` winning. The
// renderer's post-processing reads the volumes and writes their blend weights.
#pragma once
#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"

namespace Lumbra::Core::Components::PostEffectVolumeManager
{
constexpr float default_radius = 10.0f;
constexpr float default_blend_range = 2.0f;

// Logs "Initializing PostEffectVolume Component Manager..." and registers "PostEffectVolume".
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref volume);
u32 get_num_active();
Ref get_component_at(u32 dense_position);
Ref get_entity(Ref volume);

Name get_post_effect_name(Ref volume);
float get_radius(Ref volume);
float get_blend_range(Ref volume);
float get_priority(Ref volume);
float get_blend_weight(Ref volume); // 1 until post-processing blends the volume
void set_blend_weight(Ref volume, float weight);

// Reflected names: "postEffectName" (a resource reference; set it with a "name" variant), "radius",
// "blendRange", "priority".
Variant get_property(Ref volume, const char* name);
bool set_property(Ref volume, const char* name, const Variant& value);
} // namespace Lumbra::Core::Components::PostEffectVolumeManager
