// One level of the bloom chain from the one above it: "output0Tex" (level m) from "input0Tex"
// (level m - 1) with the 13-tap filter: a box of four bilinear taps around the centre weighted
// 1/2, and four overlapping boxes of the corners and edges two texels out weighted 1/8 each, so
// the chain blurs as it shrinks without the flicker of a plain 2 x 2 box.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/post_bloom.glsl"

layout(local_size_x = 32, local_size_y = 2, local_size_z = 1) in;

vec3 tap(vec2 uv, vec2 offset, vec2 texel)
{
  return textureLod(input0Tex, uv + offset * texel, 0.0).rgb;
}

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(output0Tex);
  if (any(greaterThanEqual(pixel, size)))
    return;
  vec2 uv = (vec2(pixel) + 0.5) / vec2(size);
  vec2 texel = 1.0 / vec2(textureSize(input0Tex, 0));

  vec3 centre = tap(uv, vec2(0.0), texel);
  vec3 inner = tap(uv, vec2(-1.0, -1.0), texel) + tap(uv, vec2(1.0, -1.0), texel) +
               tap(uv, vec2(-1.0, 1.0), texel) + tap(uv, vec2(1.0, 1.0), texel);
  vec3 corners = tap(uv, vec2(-2.0, -2.0), texel) + tap(uv, vec2(2.0, -2.0), texel) +
                 tap(uv, vec2(-2.0, 2.0), texel) + tap(uv, vec2(2.0, 2.0), texel);
  vec3 edges = tap(uv, vec2(0.0, -2.0), texel) + tap(uv, vec2(0.0, 2.0), texel) +
               tap(uv, vec2(-2.0, 0.0), texel) + tap(uv, vec2(2.0, 0.0), texel);
  vec3 colour = centre * 0.125 + inner * 0.125 + corners * 0.03125 + edges * 0.0625;
  imageStore(output0Tex, pixel, vec4(sanitise(colour), 1.0));
}
