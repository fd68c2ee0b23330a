// The specular lighting atlas ("SpecularAtlas", 256 x 256, octahedral): the light arriving from
// the sky along each direction, the same sky the lighting program shows (without the sun's disc,
// which the traced sun visibility lights directly), times the ambient intensity. Built with
// WITH_DIFFUSE ("specular_gi_with_diffuse.comp") the lower half holds the ground instead, lit by
// the sun and by the diffuse atlas' sky light from above, so reflections and bounces see a lit
// ground below the horizon.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D outputTex;

const vec3 ground_albedo = vec3(0.28, 0.24, 0.18);

vec3 sky_radiance(vec3 direction)
{
  vec3 sun = normalize(gi.sun_direction.xyz);
  float up = clamp(direction.y, -1.0, 1.0);
  vec3 zenith = gi.sky_color.rgb * 0.55;
  vec3 horizon = mix(gi.sky_color.rgb, vec3(1.0), 0.45);
  vec3 below = gi.sky_color.rgb * 0.35;
  vec3 color = up >= 0.0 ? mix(horizon, zenith, pow(up, 0.5)) : mix(horizon, below, sqrt(-up));
  color += gi.sun_color.rgb * (pow(max(dot(direction, sun), 0.0), 12.0) * 0.25);
  return color * gi.sky_color.w;
}

void main()
{
  ivec2 texel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(outputTex);
  if (any(greaterThanEqual(texel, size)))
    return;
  vec3 direction = octahedral_direction((vec2(texel) + 0.5) / vec2(size));
  vec3 radiance = sky_radiance(direction);
#ifdef WITH_DIFFUSE
  if (direction.y < 0.0)
  {
    // A Lambertian ground: its albedo times the sun's and the sky's light on an upward face.
    vec3 sun = normalize(gi.sun_direction.xyz);
    vec3 ground_light = ambient_light(vec3(0.0, 1.0, 0.0)) +
                        gi.sun_color.rgb * gi.sun_direction.w * max(sun.y, 0.0) * 0.31830988;
    radiance = mix(radiance, ground_albedo * ground_light, smoothstep(0.0, 0.1, -direction.y));
  }
#endif
  imageStore(outputTex, texel, vec4(radiance, 1.0));
}
