// Depth of field, step 2: "LightingBuffer" at half size ("DoFHalf"), premultiplied by the circle
// of confusion: rgb = mean of colour x CoC, a = mean CoC over the 2 x 2 full-size pixels, so
// sharp pixels never bleed into the blur.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0) uniform sampler2D colorImage;
layout(set = 0, binding = 1) uniform sampler2D cocImage;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  ivec2 size = textureSize(colorImage, 0);
  ivec2 base = ivec2(gl_FragCoord.xy) * 2;
  vec4 sum = vec4(0.0);
  for (int i = 0; i < 4; ++i)
  {
    ivec2 texel = min(base + ivec2(i & 1, i >> 1), size - 1);
    float coc = texelFetch(cocImage, texel, 0).r;
    sum += vec4(texelFetch(colorImage, texel, 0).rgb * coc, coc);
  }
  out_color = sum * 0.25;
}
