// One iteration of the edge-aware blur of the voxel lighting images: a 5 x 5 tap filter over the
// input (sampled, so a half-size input is upsampled on the way), each tap weighted by a B-spline
// kernel and by how close its depth and normal are to the centre's, written to the output image.
// OUTPUT_FORMAT is the output's storage format (rgba16f for irradiance, rgba8 for shadows).
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#ifndef OUTPUT_FORMAT
#define OUTPUT_FORMAT rgba16f
#endif
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 5) uniform sampler2D inputImage;
layout(set = 0, binding = 6, OUTPUT_FORMAT) uniform writeonly image2D outputImage;

// The B-spline taps 0.375, 0.25, 0.0625 at distances 0, 1, 2 (no constant array: CPU drivers
// give those per-dispatch scratch memory).
float kernel_weight(int d)
{
  return d == 0 ? 0.375 : (d == 1 ? 0.25 : 0.0625);
}

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(gi.sizes.xy);
  if (any(greaterThanEqual(pixel, size)))
    return;
  vec2 texel = 1.0 / vec2(size);
  vec4 centre_normal = texelFetch(normalImage, pixel, 0);
  float centre_depth = texelFetch(depthImage, pixel, 0).r;
  vec4 sum = vec4(0.0);
  float weights = 0.0;
  for (int y = -2; y <= 2; ++y)
    for (int x = -2; x <= 2; ++x)
    {
      ivec2 tap = clamp(pixel + ivec2(x, y), ivec2(0), size - 1);
      vec4 tap_normal = texelFetch(normalImage, tap, 0);
      float tap_depth = texelFetch(depthImage, tap, 0).r;
      float weight = kernel_weight(abs(x)) * kernel_weight(abs(y));
      // Geometry and sky never mix; neither do surfaces facing apart or at different depths.
      if (tap_normal.w > 0.5 != centre_normal.w > 0.5)
        continue;
      weight *= pow(max(dot(tap_normal.xyz, centre_normal.xyz), 0.0), gi.filter_params.z);
      weight *= exp(-abs(tap_depth - centre_depth) / max(abs(centre_depth) * gi.filter_params.y, 1e-7));
      sum += texture(inputImage, (vec2(tap) + 0.5) * texel) * weight;
      weights += weight;
    }
  vec4 result = weights > 1e-6 ? sum / weights : texture(inputImage, (vec2(pixel) + 0.5) * texel);
  imageStore(outputImage, pixel, result);
}
