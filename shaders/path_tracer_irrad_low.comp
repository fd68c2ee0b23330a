// Sky irradiance at half size: a few cosine-weighted rays per pixel over the surface's hemisphere,
// each seeing the sky unless a voxel within the diffuse tracing distance blocks it. The result is
// the sky colour times the open fraction (ambient occlusion of the sky light), to "PathTracerIrrad".
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 6, r11f_g11f_b10f) uniform writeonly image2D outputImage;

const uint ray_count = 4u;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  if (any(greaterThanEqual(pixel, ivec2(gi.sizes.zw))))
    return;
  // The full-size pixel this half-size pixel stands for.
  ivec2 source = min(pixel * 2, ivec2(gi.sizes.xy) - 1);
  vec3 position, normal;
  if (!gbuffer_surface(source, position, normal))
  {
    imageStore(outputImage, pixel, vec4(gi.sky_color.rgb * gi.sky_color.w, 1.0));
    return;
  }
  vec3 tangent = normalize(abs(normal.y) < 0.99 ? cross(normal, vec3(0.0, 1.0, 0.0)) : cross(normal, vec3(1.0, 0.0, 0.0)));
  vec3 bitangent = cross(normal, tangent);
  uint seed = hash_u32(uint(pixel.x) * 7919u + uint(pixel.y) * 104729u + gi.counts.w * 15485863u);
  vec3 origin = position + normal * 0.02;
  float open = 0.0;
  for (uint i = 0u; i < ray_count; ++i)
  {
    float u = random_float(seed);
    float v = random_float(seed);
    float r = sqrt(u);
    float phi = 6.2831853 * v;
    vec3 direction = normalize(tangent * (r * cos(phi)) + bitangent * (r * sin(phi)) + normal * sqrt(max(1.0 - u, 0.0)));
    open += trace_occlusion(origin, direction, gi.distances.x) ? 0.0 : 1.0;
  }
  open /= float(ray_count);
  vec3 irradiance = gi.sky_color.rgb * gi.sky_color.w * max(open, gi.distances.w);
  imageStore(outputImage, pixel, vec4(irradiance, 1.0));
}
