// Reflections at half size, to "PathTracerReflectionsRadianceBuffer" (rgb the reflected light,
// a 1 where a ray was traced) and "PathTracerReflectionsHitBuffer" (x the hit distance, 0 for a
// miss, y the roughness). Surfaces no rougher than the roughness limit send one ray along the
// mirror direction, spread by their roughness, up to the specular tracing distance: a hit brings
// the light the voxel reflects, a miss the specular atlas' light. Rougher surfaces take the atlas'
// light along the mirror direction without tracing.
// Built with LOW_QUALITY ("path_tracer_spec_low.comp", no specular bounce) a hit voxel is lit by
// the sun wherever it faces it, without a shadow ray.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 6, rgba16f) uniform writeonly image2D outputTex;
layout(set = 0, binding = 14, rgba16f) uniform writeonly image2D secondOutputTex;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, half_size())))
    return;
  ivec2 source = min(pixel * 2, full_size() - 1);
  vec3 position, normal;
  if (!gbuffer_surface(source, position, normal))
  {
    imageStore(outputTex, pixel, vec4(0.0));
    imageStore(secondOutputTex, pixel, vec4(0.0, 1.0, 0.0, 0.0));
    return;
  }
  float roughness = gbuffer_roughness(source);
  vec3 view = normalize(position - gi.camera_position.xyz);
  vec3 mirror = reflect(view, normal);
  if (roughness > gi.frame.z)
  {
    imageStore(outputTex, pixel, vec4(sky_light(mirror), 0.0));
    imageStore(secondOutputTex, pixel, vec4(0.0, roughness, 0.0, 0.0));
    return;
  }
  uint seed = pixel_seed(pixel, 3u);
  // A random point of the unit ball, scaled by the roughness, bends the mirror direction.
  vec3 ball = vec3(random_float(seed), random_float(seed), random_float(seed)) * 2.0 - 1.0;
  vec3 direction = normalize(mirror + roughness * roughness * ball * 0.9);
  if (dot(direction, normal) <= 0.0)
    direction = mirror;
  vec3 origin = position + normal * 0.02;
  GiHit hit;
  vec3 radiance;
  float distance = 0.0;
  if (trace_ray(origin, direction, gi.distances.z, false, hit))
  {
#ifdef LOW_QUALITY
    radiance = hit_radiance(hit, origin + direction * hit.t + hit.normal * 0.01, false);
#else
    radiance = hit_radiance(hit, origin + direction * hit.t + hit.normal * 0.01, true);
#endif
    distance = hit.t;
  }
  else
    radiance = sky_light(direction);
  imageStore(outputTex, pixel, vec4(radiance, 1.0));
  imageStore(secondOutputTex, pixel, vec4(distance, roughness, 0.0, 1.0));
}
