// The image overlay: every pixel of the output turns black, and the pixels inside the image's
// rectangle show the image over that black, faded by the opacity. The output is opaque.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/bindless.glsl"

layout(set = 0, binding = 0) uniform ImageOverlay
{
  vec4 rect; // minimum x, y and maximum x, y in output coordinates (0 to 1, top-left origin)
  uint image;
  uint image_sampler;
  float opacity;
} overlay;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  const vec2 uv = (in_uv - overlay.rect.xy) / (overlay.rect.zw - overlay.rect.xy);
  // Sampled everywhere and masked afterwards: implicit derivatives need uniform control flow.
  const vec4 texel = sample_global_image(overlay.image, overlay.image_sampler, clamp(uv, 0.0, 1.0));
  const bool inside = all(greaterThanEqual(uv, vec2(0.0))) && all(lessThan(uv, vec2(1.0)));
  out_color = vec4(inside ? texel.rgb * texel.a * overlay.opacity : vec3(0.0), 1.0);
}
