// The upscaler's last step: sharpens the new history into the result with a cross-shaped negative
// lobe, limited per pixel so the result stays inside the range its four neighbours allow (no halo
// beyond them). The strength (setting fsr_sharpening, 1 the strongest) scales the lobe; 0 copies.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/fsr_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 8) uniform sampler2D sharpen_input;
layout(set = 0, binding = 9, rgba16f) uniform writeonly image2D sharpen_output;

const float max_lobe = 0.1875;

vec3 fetch(ivec2 p, ivec2 size)
{
  return texelFetch(sharpen_input, clamp(p, ivec2(0), size - 1), 0).rgb;
}

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(constants.display_size.xy);
  if (any(greaterThanEqual(pixel, size)))
    return;
  vec3 e = fetch(pixel, size);
  float strength = clamp(constants.sharpening.x, 0.0, 1.0);
  if (strength <= 0.0)
  {
    imageStore(sharpen_output, pixel, vec4(e, 1.0));
    return;
  }
  vec3 b = fetch(pixel + ivec2(0, -1), size);
  vec3 d = fetch(pixel + ivec2(-1, 0), size);
  vec3 f = fetch(pixel + ivec2(1, 0), size);
  vec3 h = fetch(pixel + ivec2(0, 1), size);
  vec3 lowest = min(min(b, d), min(f, h));
  vec3 highest = max(max(b, d), max(f, h));
  float peak = max(1.0, max(highest.r, max(highest.g, highest.b)));
  // The most negative lobe that keeps the result at or above 0 and at or below the peak.
  vec3 to_zero = lowest / (4.0 * highest + 1e-5);
  vec3 to_peak = (peak - highest) / (4.0 * lowest - 4.0 * peak - 1e-5);
  vec3 limits = max(-to_zero, to_peak);
  float lobe = max(-max_lobe, min(max(limits.r, max(limits.g, limits.b)), 0.0)) * strength;
  vec3 result = (lobe * (b + d + f + h) + e) / (4.0 * lobe + 1.0);
  imageStore(sharpen_output, pixel, vec4(max(result, vec3(0.0)), 1.0));
}
