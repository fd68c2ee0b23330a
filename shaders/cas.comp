// Contrast-adaptive sharpening of "Output" at its own size ("RenderPassCas"): a cross-shaped
// negative lobe whose weight falls where the 3 x 3 neighbourhood already spans the whole range
// (edges stay as they are, flat and soft areas gain detail). The strength (setting
// fsr_sharpening, 1 the strongest) scales the lobe; 0 copies.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/fsr_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 8) uniform sampler2D sharpen_input;
layout(set = 0, binding = 9, rgba16f) uniform writeonly image2D sharpen_output;

vec3 fetch(ivec2 p, ivec2 size)
{
  return texelFetch(sharpen_input, clamp(p, ivec2(0), size - 1), 0).rgb;
}

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(constants.render_size.xy);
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
  vec3 lowest = min(e, min(min(b, d), min(f, h)));
  vec3 highest = max(e, max(max(b, d), max(f, h)));
  vec3 corners_low = min(min(fetch(pixel + ivec2(-1, -1), size), fetch(pixel + ivec2(1, -1), size)),
                         min(fetch(pixel + ivec2(-1, 1), size), fetch(pixel + ivec2(1, 1), size)));
  vec3 corners_high = max(max(fetch(pixel + ivec2(-1, -1), size), fetch(pixel + ivec2(1, -1), size)),
                          max(fetch(pixel + ivec2(-1, 1), size), fetch(pixel + ivec2(1, 1), size)));
  lowest = 0.5 * (lowest + min(lowest, corners_low));
  highest = 0.5 * (highest + max(highest, corners_high));
  float peak = max(1.0, max(highest.r, max(highest.g, highest.b)));
  // How much room the neighbourhood leaves to either end of the range, relative to its top.
  vec3 amount = sqrt(clamp(min(lowest, peak - highest) / max(highest, vec3(1e-5)), 0.0, 1.0));
  vec3 weight = -amount * (0.2 * strength);
  vec3 result = (e + weight * (b + d + f + h)) / (1.0 + 4.0 * weight);
  imageStore(sharpen_output, pixel, vec4(max(result, vec3(0.0)), 1.0));
}
