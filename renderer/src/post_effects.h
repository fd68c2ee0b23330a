// Post effects (resource type "PostEffect"): the named fog, sky, sun, lens, exposure, bloom,
// depth-of-field, grain and grading values with one blend factor per property, kept as one array
// per value and one per factor in a component storage; the ".post_effect.json" files in
// "managers/post_effects/"; the blend rule; the per-frame blend of the volumes into
// "_blend_target"; and what rendering takes from the target (the "PerFrame" values, the clear
// colour of "ClearFromPostEffect" outputs, the depth-of-field steps). Main thread only.
#pragma once
#include "core/component_storage.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace Lumbra::Renderer::PostEffects
{
// Every property a post effect holds, with the defaults of a new post effect.
struct PostEffectValues
{
  float global_density_factor = 0.0f;
  float height_fog_density = 0.0f;
  glm::vec4 height_fog_albedo{1.0f};
  float height_fog_y_offset = 0.0f;
  float height_fog_noise_factor = 0.0f;
  float height_fog_noise_scale = 0.5f;
  glm::vec2 sun_azimuth_elevation{0.0f, 45.0f}; // degrees
  float sun_intensity = 10.0f;
  glm::vec4 sun_color{1.0f};
  glm::vec4 background_color{0.0625f};
  float sky_exposure = 1.0f;
  float cloud_density = 0.5f;
  float cloud_coverage = 0.5f;
  Core::Name sky_panorama;
  float atmosphere_density = 1.0f;
  float chroma_shift_factor = 1.0f;
  float chroma_shift_falloff = 0.0f;
  float vignette_falloff = 0.0f;
  float scanlines_falloff = 0.0f;
  glm::vec4 scanlines_color{0.0f};
  float camera_shake_factor = 0.0f;
  float pre_exposure = 0.0f;
  float exposure_compensation = 0.0f;
  float min_brightness = 0.0f;
  float max_brightness = 0.0f;
  float bloom_dirt_mask_strength = 0.5f;
  float bloom_intensity = 1.0f;
  float bloom_threshold = 0.0f;
  float bloom_ramp = 1.0f;
  float bloom_luminance_clamp = 10.0f;
  float focus_distance = 20.0f;
  u32 autofocus = 0; // 0 or 1
  float focus_range = 20.0f;
  float blur_radius = 0.0f;
  float grain_intensity = 0.0f;
  float grain_response = 0.8f;
  float rain_puddle_strength = 0.0f;
  u32 tonemapper = 0;
  Core::Name grading_lut{Core::hash_name("neutral")}; // interned by init()
  u32 grading_style = 0;
  glm::vec3 grading_lift{0.0f};
  glm::vec3 grading_gamma{0.0f};
  glm::vec3 grading_gain{0.0f};
  float grading_lift_master = 0.0f;
  float grading_gamma_master = 0.0f;
  float grading_gain_master = 0.0f;
  float grading_saturation = 0.0f;
};

// How a property goes into the blend target.
enum class BlendKind : u8
{
  lerp,
  switch_at_half, // the source's value from amount x factor >= 0.5 on
  or_blend,       // autofocus
  none,           // the base's value
};

// The properties in their fixed order (after "name", "dataSource" and "blendFactor").
constexpr u32 property_count = 47;
const char* get_property_name(u32 property);
BlendKind get_blend_kind(u32 property);
u32 find_property(const char* name); // property_count when unknown

// A post effect's values with the factor of each property (indexed like the table) and its overall
// "blendFactor" (kept and saved; the blend rule uses the per-property factors).
struct PostEffectDescription
{
  PostEffectValues values;
  float factors[property_count] = {};
  float blend_factor = 0.0f;
};

// Logs "Initializing Post Effect Manager...", registers the resource type "PostEffect" and creates
// "_default" and "_blend_target".
void init();
void shutdown();
bool is_initialized();

// Every ".post_effect.json" of "managers/post_effects/" (start-up). A file that does not parse logs
// the parser's message and is skipped; a property of the wrong type or vector length warns and keeps
// its default with factor 0; factors are clamped to [0, 1].
void load_all();
// One file's bytes; `context` names it in warnings. Invalid when the file was skipped.
Core::Ref load_from(const void* bytes, size_t size, Core::Name data_source, const char* context);
// Writes every post effect but "_blend_target" into
// "<folder>/managers/post_effects/<name>.post_effect.json", with only the properties whose factor is
// above 0; false when a file could not be written.
bool save_all(const char* data_source_folder);

Core::Ref get_or_create(Core::Name name, Core::Name data_source, bool* created = nullptr);
Core::Ref find(Core::Name name); // invalid when absent
Core::Ref get_default();
Core::Ref get_blend_target();
void destroy(Core::Ref post_effect); // "_default" and "_blend_target" stay
bool is_live(Core::Ref post_effect);
u32 get_num_active();
Core::Name get_name(Core::Ref post_effect);
Core::ComponentStorage& get_storage();

// Defaults for a stale handle. set_description clamps the factors to [0, 1].
PostEffectDescription get_description(Core::Ref post_effect);
void set_description(Core::Ref post_effect, const PostEffectDescription& description);
// The blend target's values: what rendering reads.
PostEffectValues get_target_values();

// Blends the grading LUT of `source` (its `gradingLut`) into "TargetColorGradingLut" with `weight`
// and recomputes the HDR output parameters. Set by the colour-grading module; while none is set,
// blend_post_effect blends no LUT.
using LutBlendCallback = void (*)(Core::Ref target, Core::Ref source, float weight);
void set_lut_blend_callback(LutBlendCallback callback);

// target.p = (1 - amount w) base.p + amount w source.p with w the source's factor of p; switched
// properties take the source's value from amount w >= 0.5 on; autofocus is or-blended; the rest
// keep the base's value. With `update_lut` the LUT callback runs with amount x the `gradingLut`
// factor. `target` may be `base`.
void blend_post_effect(Core::Ref target, Core::Ref base, Core::Ref source, float amount, bool update_lut);

// One post-effect volume as the layer that owns volumes sees it this frame.
struct VolumeRecord
{
  Core::Name post_effect;
  float priority = 0.0f;
  float radius = 0.0f;
  float blend_range = 0.0f;
  float blend_weight = 1.0f; // the volume's run-time weight
  glm::vec3 position{0.0f};  // its node's world position
  bool active = true;        // node enabled
  float amount = 0.0f;       // written: what the volume blended in this frame
};
// How far inside a volume of `radius` fading over `blend_range` a point at `distance` is: 0 at the
// radius and beyond, 1 from radius - blend_range inwards; a blend range <= 0 is a hard edge.
float volume_fade(float radius, float blend_range, float distance);
// Copies "_default" into "_blend_target", then blends the active volumes whose post effect exists,
// ordered by priority (the highest last, so it wins), each with blend weight x fade for the camera;
// writes each record's amount. Once per frame.
void update_post_effect_volumes(VolumeRecord* volumes, u32 count, const glm::vec3& camera_position);

// Casts the autofocus ray along the view; true with the hit distance. Set by the layer that owns
// the physics scene; without it autofocus keeps the previous focus distance.
using FocusRayCallback = bool (*)(const glm::vec3& origin, const glm::vec3& direction, float* distance);
void set_focus_ray_callback(FocusRayCallback callback);

// The frame's values from the blend target: the post-effect part of the "PerFrame" block, the
// uniform values "PostParams0".."PostParams3" and "DoFParams0" (autofocus follows the ray with
// u = exp(-2.5 frame time)), and the depth-of-field steps ("DoFCoC", "DoFBlur1", "DoFCombine",
// "DoFDownsample" active and "NoDoFBlit" inactive when blurRadius > 1.1920929e-7, else the
// reverse). Call after update_post_effect_volumes, before rendering.
void apply_to_frame(float frame_time, const glm::vec3& camera_position, const glm::vec3& view_direction);
float get_focus_distance(); // what "DoFParams0" holds
bool is_dof_active();

// The clear colour of "ClearFromPostEffect" outputs: the target's backgroundColor.
glm::vec4 get_clear_color();
} // namespace Lumbra::Renderer::PostEffects
