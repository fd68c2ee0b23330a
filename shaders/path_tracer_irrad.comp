// Irradiance at half size with one diffuse bounce: the same cosine-weighted rays as
// path_tracer_irrad_low.comp, but a ray that hits a voxel within the diffuse tracing distance
// brings back the sun light that voxel reflects (its palette colour times the sun's intensity,
// its sun visibility from a shadow ray and the sun's angle to its face); rays that escape see the
// sky. Written to "PathTracerIrrad".
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 6, r11f_g11f_b10f) uniform writeonly image2D outputImage;

// "Global Storage Buffers" as words (include/bindless.glsl's set 3): the shapes' palette buffers,
// 256 colours 0xAARRGGBB first; voxel value v uses entry v - 1.
layout(set = 3, binding = 0, std430) readonly buffer GlobalBufferWords
{
  uint words[];
} global_buffers[];

const uint ray_count = 4u;
// The chunk record word holding the bindless index of the shape's palette buffer.
const uint record_palette_word = 23u;

vec3 srgb_to_linear(vec3 c)
{
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

// The linear colour of a hit voxel; records without a grid image reflect a neutral grey.
vec3 hit_albedo(uint record, uint value)
{
  if (value == 0u)
    return vec3(0.5);
  uint palette = bvh_payloads.words[record * record_words + record_palette_word];
  uint color = global_buffers[nonuniformEXT(palette)].words[(value - 1u) & 0xFFu];
  return srgb_to_linear(vec3((color >> 16) & 0xFFu, (color >> 8) & 0xFFu, color & 0xFFu) / 255.0);
}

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
  vec3 tangent = normalize(abs(normal.y) < 0.99 ? cross(normal, vec3(0.0, 1.0, 0.0))
                                                : cross(normal, vec3(1.0, 0.0, 0.0)));
  vec3 bitangent = cross(normal, tangent);
  uint seed = hash_u32(uint(pixel.x) * 7919u + uint(pixel.y) * 104729u + gi.counts.w * 15485863u);
  vec3 origin = position + normal * 0.02;
  vec3 sun = normalize(gi.sun_direction.xyz);
  float open = 0.0;
  vec3 bounce = vec3(0.0);
  for (uint i = 0u; i < ray_count; ++i)
  {
    float u = random_float(seed);
    float v = random_float(seed);
    float r = sqrt(u);
    float phi = 6.2831853 * v;
    vec3 direction =
        normalize(tangent * (r * cos(phi)) + bitangent * (r * sin(phi)) + normal * sqrt(max(1.0 - u, 0.0)));
    GiHit hit;
    if (!trace_ray(origin, direction, gi.distances.x, false, hit))
    {
      open += 1.0;
      continue;
    }
    float facing = max(dot(hit.normal, sun), 0.0);
    if (facing <= 0.0)
      continue;
    vec3 hit_origin = origin + direction * hit.t + hit.normal * 0.02;
    if (trace_occlusion(hit_origin, sun, gi.distances.y))
      continue;
    bounce += hit_albedo(hit.record, hit.value) * gi.sun_direction.w * facing;
  }
  open /= float(ray_count);
  vec3 irradiance = gi.sky_color.rgb * gi.sky_color.w * max(open, gi.distances.w) + bounce / float(ray_count);
  imageStore(outputImage, pixel, vec4(irradiance, 1.0));
}
