// Deferred lighting of the G-buffer: the sun, a sky-coloured hemisphere of ambient light, the
// frame's point lights, the palette's emission and a distance fog towards the sky; pixels without
// geometry show the sky.
// The result is tone-mapped into "OutputResolved", which screenshots and the present pass read.
// Built with GI_LIGHTING ("lighting_gi.frag") the sun is masked by the traced sun visibility
// ("ShadowsBlurred2"), the ambient light is the traced irradiance ("PathTracerIrradBlurred2") and
// smooth surfaces add the traced reflections ("PathTracerReflections3") by their Fresnel factor.
// The G-buffer normal's w holds 1 + the surface's roughness (0 where there is no geometry).
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#define PER_FRAME_BINDING 3
#include "include/per_frame.glsl"

layout(set = 0, binding = 0) uniform sampler2D albedoImage;
layout(set = 0, binding = 1) uniform sampler2D normalImage;
layout(set = 0, binding = 2) uniform sampler2D depthImage;
#ifdef GI_LIGHTING
layout(set = 0, binding = 5) uniform sampler2D shadowImage;
layout(set = 0, binding = 6) uniform sampler2D irradianceImage;
layout(set = 0, binding = 7) uniform sampler2D reflectionImage;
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

const uint max_lights_per_frame = 65536u;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

vec3 sky_radiance(vec3 direction)
{
  vec3 sun = normalize(per_frame.sun_direction.xyz);
  float up = clamp(direction.y, -1.0, 1.0);
  vec3 zenith = per_frame.sky_color.rgb * 0.55;
  vec3 horizon = mix(per_frame.sky_color.rgb, vec3(1.0), 0.45);
  vec3 below = per_frame.sky_color.rgb * 0.35;
  vec3 color = up >= 0.0 ? mix(horizon, zenith, pow(up, 0.5)) : mix(horizon, below, sqrt(-up));
  float towards_sun = max(dot(direction, sun), 0.0);
  color += per_frame.sun_color.rgb * (pow(towards_sun, 1200.0) * 12.0 + pow(towards_sun, 12.0) * 0.25);
  return color;
}

// The frame's point lights at a surface point: each light's colour and intensity fade with the
// distance as (1 - d / radius)^2, which reaches 0 with a flat slope at the radius.
vec3 point_lights(vec3 position, vec3 n)
{
  vec3 sum = vec3(0.0);
  uint count = min(per_frame.lights.x, max_lights_per_frame);
  uint first = per_frame.lights.y;
  for (uint i = 0u; i < count; ++i)
  {
    LightRecord light = light_buffer.records[first + i];
    // A light without a positive radius lights nothing (and must not divide by zero).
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

// A filmic curve that keeps dark palette colours close to their values.
vec3 tone_map(vec3 color)
{
  float a = 2.51, b = 0.03, c = 2.43, d = 0.59, e = 0.14;
  return clamp((color * (a * color + b)) / (color * (c * color + d) + e), 0.0, 1.0);
}

void main()
{
  vec4 albedo = texture(albedoImage, in_uv);
  vec4 normal = texture(normalImage, in_uv);
  float depth = texture(depthImage, in_uv).r;

  // Reversed depth: 0 is the far plane, so the sky's direction comes from a point on it.
  vec4 clip = vec4(in_uv * 2.0 - 1.0, normal.w > 0.5 ? depth : 0.0, 1.0);
  vec4 world = per_frame.inverse_view_projection * clip;
  vec3 position = world.xyz / world.w;
  vec3 to_point = position - per_frame.camera_position.xyz;
  vec3 view_direction = normalize(to_point);

  if (normal.w < 0.5)
  {
    out_color = vec4(tone_map(sky_radiance(view_direction)), 1.0);
    return;
  }

  vec3 n = normalize(normal.xyz);
  vec3 sun = normalize(per_frame.sun_direction.xyz);
  float sun_light = max(dot(n, sun), 0.0) * per_frame.sun_direction.w;
  // Ambient from the sky above and the ground bounce below.
  vec3 ground = vec3(0.28, 0.24, 0.18);
#ifdef GI_LIGHTING
  sun_light *= texture(shadowImage, in_uv).r;
  vec3 ambient = texture(irradianceImage, in_uv).rgb;
#else
  vec3 ambient = mix(ground, per_frame.sky_color.rgb, n.y * 0.5 + 0.5) * per_frame.sky_color.w;
#endif
  // A little light from the side facing away from the sun keeps shapes readable.
  float fill = max(dot(n, -sun), 0.0) * 0.15;

  vec3 lights = per_frame.sun_color.rgb * sun_light + ambient + fill + point_lights(position, n);
  vec3 color = albedo.rgb * lights;
#ifdef GI_LIGHTING
  // Schlick's Fresnel with the reflectance of common dielectrics, fading out with roughness.
  float smooth_factor = 1.0 - clamp(normal.w - 1.0, 0.0, 1.0);
  float fresnel = (0.04 + 0.96 * pow(1.0 - max(dot(n, -view_direction), 0.0), 5.0)) * smooth_factor;
  color = mix(color, texture(reflectionImage, in_uv).rgb, fresnel);
#endif
  color += albedo.rgb * albedo.a * 6.0;

  float distance = length(to_point);
  float fog = 1.0 - exp(-max(distance - 40.0, 0.0) * 0.004);
  color = mix(color, sky_radiance(view_direction), fog);
  out_color = vec4(tone_map(color), 1.0);
}
