// Irradiance at half size, to "PathTracerIrrad": two cosine-weighted rays per pixel over the
// surface's hemisphere, up to the diffuse tracing distance. A ray that escapes brings the light of
// the specular atlas along its direction (sky above, lit ground below); one that hits a voxel
// brings the light that voxel reflects: its colour times the sun (a shadow ray decides), its
// ambient light and the listed lights. The result is divided by pi like the atlases, so the
// lighting multiplies it with the albedo directly.
// Built with LOW_QUALITY ("path_tracer_irrad_low.comp", no diffuse bounce) the rays only test
// whether the sky is open: the open fraction scales the diffuse atlas' light for the normal.
// Either way at least the base ambient factor of the atlas light stays.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 6, r11f_g11f_b10f) uniform writeonly image2D outputTex;

const uint ray_count = 2u;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, half_size())))
    return;
  // The full-size pixel this half-size pixel stands for.
  ivec2 source = min(pixel * 2, full_size() - 1);
  vec3 position, normal;
  if (!gbuffer_surface(source, position, normal))
  {
    imageStore(outputTex, pixel, vec4(ambient_light(vec3(0.0, 1.0, 0.0)), 1.0));
    return;
  }
  uint seed = pixel_seed(pixel, 1u);
  vec3 origin = position + normal * 0.02;
  vec3 ambient = ambient_light(normal);
#ifdef LOW_QUALITY
  float open = 0.0;
  for (uint i = 0u; i < ray_count; ++i)
  {
    vec3 direction = cosine_direction(normal, random_float(seed), random_float(seed));
    open += trace_occlusion(origin, direction, gi.distances.x) ? 0.0 : 1.0;
  }
  vec3 irradiance = ambient * max(open / float(ray_count), gi.distances.w);
#else
  vec3 sum = vec3(0.0);
  for (uint i = 0u; i < ray_count; ++i)
  {
    vec3 direction = cosine_direction(normal, random_float(seed), random_float(seed));
    GiHit hit;
    if (trace_ray(origin, direction, gi.distances.x, false, hit))
      sum += hit_radiance(hit, origin + direction * hit.t + hit.normal * 0.01, true);
    else
      sum += sky_light(direction);
  }
  vec3 irradiance = max(sum / float(ray_count), ambient * gi.distances.w);
#endif
  imageStore(outputTex, pixel, vec4(irradiance, 1.0));
}
