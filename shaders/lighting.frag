// Deferred lighting of the G-buffer into "LightingBuffer" (linear HDR): the sun, the sky's
// ambient light, the frame's lights read through the light clusters, the palette's emission and
// the fog; pixels without geometry show the sky. Everything is pre-exposed by 2^preExposure (the
// light records arrive pre-exposed).
// Built with GI_LIGHTING ("lighting_gi.frag") the sun is masked by the traced sun visibility
// ("ShadowsBlurred2"), the ambient light is the traced irradiance ("PathTracerIrradBlurred2") and
// smooth surfaces add the traced reflections ("PathTracerReflections3") by their Fresnel factor.
// Built with VOLUMETRICS ("lighting_vol.frag", "lighting_gi_vol.frag") the fog comes from the
// volumetric grid ("VolumetricLightingScatteringBuffer"); without, the height fog is integrated
// along the view ray here.
// The G-buffer normal's w holds 1 + the surface's roughness (0 where there is no geometry).
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#define PER_FRAME_BINDING 3
#include "include/per_frame.glsl"
#include "include/sky.glsl"

layout(set = 0, binding = 0) uniform sampler2D albedoImage;
layout(set = 0, binding = 1) uniform sampler2D normalImage;
layout(set = 0, binding = 2) uniform sampler2D depthImage;
#ifdef GI_LIGHTING
layout(set = 0, binding = 6) uniform sampler2D shadowImage;
layout(set = 0, binding = 7) uniform sampler2D irradianceImage;
layout(set = 0, binding = 8) uniform sampler2D reflectionImage;
#endif
#ifdef VOLUMETRICS
#include "include/volumetrics.glsl"
layout(set = 0, binding = 9) uniform sampler3D volLightScatterBufferTex;
#endif

// One light record as the CPU writes it (renderer/src/light_buffer.h): 96 bytes.
struct LightRecord
{
  vec3 view_position;     // 0
  float radius;           // 12
  vec4 world_position;    // 16: xyz and 1
  vec3 color;             // 32: linear
  float intensity;        // 44: pre-exposed
  vec4 direction;         // 48
  uint reserved0;         // 64
  int ies_profile;        // 68
  int zero;               // 72
  float fog_intensity;    // 76
  uint reserved1;         // 80
  uint reserved2;         // 84
  float shadow_intensity; // 88
  uint flags;             // 92
};

// One region per frame in flight; per_frame.lights holds this frame's count and first record.
layout(set = 0, binding = 4, std430) readonly buffer LightBuffer
{
  LightRecord records[];
}
light_buffer;

// The cluster records (renderer/src/light_clusters.h): per cluster a u32 count and 64 u16 light
// indices, 33 words; per_frame.lights.z is this frame's first record.
layout(set = 0, binding = 5, std430) readonly buffer LightIndexBuffer
{
  uint words[];
}
light_index_buffer;

const uint cluster_words = 33u;
const uint max_lights_per_cluster = 64u;
const float slice_scale = 0.041094765;
const uint slice_count = 24u;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

// The cluster of a viewport point and a view depth: 16 x 8 tiles, slice i from scale x i^3.
uint cluster_of(vec2 uv, float view_depth)
{
  uvec2 tile = uvec2(clamp(uv * vec2(16.0, 8.0), vec2(0.0), vec2(15.0, 7.0)));
  uint slice = uint(clamp(floor(pow(max(view_depth, 0.0) / slice_scale, 1.0 / 3.0)), 0.0, float(slice_count - 1u)));
  // cbrt by pow can land a hair below an exact boundary: step up when the next slice starts here.
  if (slice + 1u < slice_count && view_depth >= slice_scale * pow(float(slice + 1u), 3.0))
    ++slice;
  return 16u * (8u * slice + tile.y) + tile.x;
}

// The cluster's lights at a surface point: each light's colour and intensity fade with the
// distance as (1 - d / radius)^2, which reaches 0 with a flat slope at the radius.
vec3 point_lights(vec3 position, vec3 n, vec2 uv, float view_depth)
{
  vec3 sum = vec3(0.0);
  uint base = (per_frame.lights.z + cluster_of(uv, view_depth)) * cluster_words;
  uint count = min(light_index_buffer.words[base], max_lights_per_cluster);
  uint first = per_frame.lights.y;
  for (uint i = 0u; i < count; ++i)
  {
    uint word = light_index_buffer.words[base + 1u + i / 2u];
    uint index = (i & 1u) == 0u ? (word & 0xFFFFu) : (word >> 16u);
    if (index >= per_frame.lights.x)
      continue;
    LightRecord light = light_buffer.records[first + index];
    if (!(light.radius > 0.0))
      continue;
    vec3 to_light = light.world_position.xyz - position;
    float d = length(to_light);
    if (d >= light.radius)
      continue;
    float fade = 1.0 - d / light.radius;
    vec3 l = d > 1e-6 ? to_light / d : n;
    sum += light.color * (light.intensity * fade * fade * max(dot(n, l), 0.0));
  }
  return sum;
}

#ifndef VOLUMETRICS
// Height fog along the ray from the camera over `distance`: density globalDensityFactor +
// heightFogDensity x e^(-0.08 (y - heightFogYOffset)), integrated in closed form. Returns the
// in-scattered light (rgb) and the transmittance (a).
vec4 height_fog(vec3 origin, vec3 direction, float distance)
{
  float global_density = max(per_frame.fog.x, 0.0);
  float height_density = max(per_frame.fog.y, 0.0);
  if (global_density <= 0.0 && height_density <= 0.0)
    return vec4(0.0, 0.0, 0.0, 1.0);
  const float falloff = 0.08;
  float start = height_density * exp(clamp(-falloff * (origin.y - per_frame.fog.z), -60.0, 60.0));
  float climb = falloff * direction.y * distance;
  float along = abs(climb) > 1e-4 ? (1.0 - exp(clamp(-climb, -60.0, 60.0))) / climb : 1.0 - 0.5 * climb;
  float depth = global_density * distance + start * distance * along;
  float transmittance = exp(-max(depth, 0.0));
  vec3 sun = normalize(per_frame.sun_direction.xyz);
  // Henyey-Greenstein forward scattering towards the sun.
  const float g = 0.55;
  float cos_theta = dot(direction, sun);
  float phase = (1.0 - g * g) / (4.0 * 3.14159265 * pow(1.0 + g * g - 2.0 * g * cos_theta, 1.5));
  vec3 light = per_frame.sun_color.rgb * per_frame.sun_direction.w * phase * max(sun.y, 0.0) +
               sky_ambient(vec3(0.0, 1.0, 0.0));
  return vec4(per_frame.fog_albedo.rgb * light * (1.0 - transmittance), transmittance);
}
#endif

void main()
{
  vec4 albedo = texture(albedoImage, in_uv);
  vec4 normal = texture(normalImage, in_uv);
  float depth = texture(depthImage, in_uv).r;
  float pre_exposure = exp2(per_frame.exposure.x);

  // Reversed depth: 0 is the far plane, so the sky's direction comes from a point on it.
  bool geometry = normal.w > 0.5;
  vec4 clip = vec4(in_uv * 2.0 - 1.0, geometry ? depth : 0.0, 1.0);
  vec4 world = per_frame.inverse_view_projection * clip;
  vec3 position = world.xyz / world.w;
  vec3 to_point = position - per_frame.camera_position.xyz;
  vec3 view_direction = normalize(to_point);
  float distance = geometry ? length(to_point) : 1e5;
  float view_depth = geometry ? -(per_frame.view * vec4(position, 1.0)).z : 1e5;

  vec3 color;
  if (!geometry)
  {
    color = sky_radiance(view_direction) * pre_exposure;
  }
  else
  {
    vec3 n = normalize(normal.xyz);
    vec3 sun = normalize(per_frame.sun_direction.xyz);
    float sun_light = max(dot(n, sun), 0.0) * per_frame.sun_direction.w;
#ifdef GI_LIGHTING
    sun_light *= texture(shadowImage, in_uv).r;
    vec3 ambient = texture(irradianceImage, in_uv).rgb;
#else
    vec3 ambient = sky_ambient(n) * per_frame.sky_color.w;
#endif
    // The light records carry the pre-exposure already.
    vec3 lights = (per_frame.sun_color.rgb * sun_light + ambient) * pre_exposure +
                  point_lights(position, n, in_uv, view_depth);
    color = albedo.rgb * lights;
#ifdef GI_LIGHTING
    // Schlick's Fresnel with the reflectance of common dielectrics, fading out with roughness.
    float smooth_factor = 1.0 - clamp(normal.w - 1.0, 0.0, 1.0);
    float fresnel = (0.04 + 0.96 * pow(1.0 - max(dot(n, -view_direction), 0.0), 5.0)) * smooth_factor;
    color = mix(color, texture(reflectionImage, in_uv).rgb * pre_exposure, fresnel);
#endif
    color += albedo.rgb * albedo.a * 6.0 * pre_exposure;
  }

#ifdef VOLUMETRICS
  vec4 fog = sample_volumetrics(volLightScatterBufferTex, in_uv, view_depth);
#else
  vec4 fog = height_fog(per_frame.camera_position.xyz, view_direction, min(distance, 2000.0));
#endif
  out_color = vec4(color * fog.a + fog.rgb * pre_exposure, 1.0);
}
