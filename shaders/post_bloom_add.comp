// The upward sums of the bloom chain and the final composite. For a level: "output0Tex"
// ("BloomSummed" level m) = "input0Tex" ("BloomBright" level m) + the 3 x 3 tent filter of
// "input1Tex" (the sum of level m + 1, one texel of it apart), so level 0 ends up holding every
// level, each blurred by the ones below it. Writing "ScenePingPong" (instance.values.y 1):
// "input0Tex" ("SceneColor") + bloomIntensity x "input1Tex" (the sum at level 0) x 1 / level
// count, the mean of the levels, so a uniform bright area gains bloomIntensity times itself.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/post_bloom.glsl"

layout(local_size_x = 32, local_size_y = 2, local_size_z = 1) in;

vec3 tent(vec2 uv)
{
  vec2 texel = 1.0 / vec2(textureSize(input1Tex, 0));
  vec3 sum = textureLod(input1Tex, uv, 0.0).rgb * 4.0;
  sum += (textureLod(input1Tex, uv + vec2(-texel.x, 0.0), 0.0).rgb +
          textureLod(input1Tex, uv + vec2(texel.x, 0.0), 0.0).rgb +
          textureLod(input1Tex, uv + vec2(0.0, -texel.y), 0.0).rgb +
          textureLod(input1Tex, uv + vec2(0.0, texel.y), 0.0).rgb) * 2.0;
  sum += textureLod(input1Tex, uv + vec2(-texel.x, -texel.y), 0.0).rgb +
         textureLod(input1Tex, uv + vec2(texel.x, -texel.y), 0.0).rgb +
         textureLod(input1Tex, uv + vec2(-texel.x, texel.y), 0.0).rgb +
         textureLod(input1Tex, uv + vec2(texel.x, texel.y), 0.0).rgb;
  return sum / 16.0;
}

void main()
{
  ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
  ivec2 size = imageSize(output0Tex);
  if (any(greaterThanEqual(pixel, size)))
    return;
  vec2 uv = (vec2(pixel) + 0.5) / vec2(size);
  if (instance.values.y > 0.5)
  {
    vec4 scene = texelFetch(input0Tex, pixel, 0);
    vec3 bloom = sanitise(textureLod(input1Tex, uv, 0.0).rgb) * instance.values.x;
    imageStore(output0Tex, pixel, vec4(scene.rgb + per_frame.bloom.x * bloom, scene.a));
    return;
  }
  vec3 colour = textureLod(input0Tex, uv, 0.0).rgb + tent(uv);
  imageStore(output0Tex, pixel, vec4(sanitise(colour), 1.0));
}
