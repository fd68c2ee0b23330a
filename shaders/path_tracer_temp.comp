// Temporal accumulation of a traced image at full size: this frame's trace (sampled, so the
// half-size irradiance is upsampled) blended into the previous frame's denoised result, found by
// reprojecting the pixel's world position with the previous frame's camera. The per-pixel sample
// count (R32 float, "...TempAccum") sets the blend: 1 / (count + 1), at least 1 / max_samples, and
// starts again at 1 when the history falls outside the frame or the pixel shows the sky.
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
layout(set = 0, binding = 7) uniform sampler2D historyImage;
layout(set = 0, binding = 8, r32f) uniform image2D accumulationImage;

const float max_samples = 8.0;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = ivec2(gi.sizes.xy);
  if (any(greaterThanEqual(pixel, size)))
    return;
  vec2 uv = (vec2(pixel) + 0.5) / vec2(size);
  vec4 current = texture(inputImage, uv);
  vec3 position, normal;
  float count = 0.0;
  vec4 history = current;
  if (gbuffer_surface(pixel, position, normal))
  {
    vec4 previous = gi.previous_view_projection * vec4(position, 1.0);
    vec2 previous_uv = previous.xy / previous.w * 0.5 + 0.5;
    if (previous.w > 0.0 && all(greaterThanEqual(previous_uv, vec2(0.0))) && all(lessThanEqual(previous_uv, vec2(1.0))))
    {
      count = imageLoad(accumulationImage, pixel).r;
      history = texture(historyImage, previous_uv);
    }
  }
  float blend = max(1.0 / (count + 1.0), 1.0 / max_samples);
  imageStore(accumulationImage, pixel, vec4(min(count + 1.0, max_samples)));
  imageStore(outputImage, pixel, mix(history, current, blend));
}
