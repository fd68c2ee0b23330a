// Temporal accumulation of a traced image at full size: this frame's trace ("inputTex", sampled,
// so a half-size trace is upsampled) blended into the previous frame's denoised result
// ("historyTex"), found by reprojecting the pixel's world position with the previous frame's
// camera. The per-pixel sample count ("accumulationTex", R32 float) sets the blend:
// 1 / (count + 1), at least 1 / MAX_SAMPLES, and starts again at 1 when the history falls outside
// the frame or the pixel shows the sky.
// OUTPUT_FORMAT is the output's storage format (rgba16f for irradiance and reflections, rgba8 for
// shadows); reflections ("path_tracer_temp_specular.comp") keep fewer samples, since what a
// mirror shows moves with the camera.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#ifndef OUTPUT_FORMAT
#define OUTPUT_FORMAT rgba16f
#endif
#ifndef MAX_SAMPLES
#define MAX_SAMPLES 8.0
#endif
#include "include/gi_common.glsl"

layout(local_size_x = 8, local_size_y = 8, local_size_z = 1) in;
layout(set = 0, binding = 5) uniform sampler2D inputTex;
layout(set = 0, binding = 6, OUTPUT_FORMAT) uniform writeonly image2D outputTex;
layout(set = 0, binding = 7) uniform sampler2D historyTex;
layout(set = 0, binding = 8, r32f) uniform image2D accumulationTex;

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = full_size();
  if (any(greaterThanEqual(pixel, size)))
    return;
  vec2 uv = (vec2(pixel) + 0.5) / vec2(size);
  vec4 current = textureLod(inputTex, uv, 0.0);
  vec3 position, normal;
  float count = 0.0;
  vec4 history = current;
  if (gbuffer_surface(pixel, position, normal))
  {
    vec4 previous = gi.previous_view_projection * vec4(position, 1.0);
    vec2 previous_uv = previous.xy / previous.w * 0.5 + 0.5;
    if (previous.w > 0.0 && all(greaterThanEqual(previous_uv, vec2(0.0))) && all(lessThanEqual(previous_uv, vec2(1.0))))
    {
      count = imageLoad(accumulationTex, pixel).r;
      history = textureLod(historyTex, previous_uv, 0.0);
    }
  }
  float blend = max(1.0 / (count + 1.0), 1.0 / MAX_SAMPLES);
  imageStore(accumulationTex, pixel, vec4(min(count + 1.0, MAX_SAMPLES)));
  imageStore(outputTex, pixel, mix(history, current, blend));
}
