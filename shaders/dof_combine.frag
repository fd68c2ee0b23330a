// Depth of field, step 4: "SceneColor" = mix("LightingBuffer", "DoFBlurred", CoC) per pixel; a
// pixel whose neighbourhood had nothing to blur keeps the sharp colour.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0) uniform sampler2D colorImage;
layout(set = 0, binding = 1) uniform sampler2D blurredImage;
layout(set = 0, binding = 2) uniform sampler2D cocImage;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  ivec2 texel = ivec2(gl_FragCoord.xy);
  vec4 sharp = texelFetch(colorImage, texel, 0);
  vec4 blurred = texture(blurredImage, in_uv);
  float coc = texelFetch(cocImage, texel, 0).r;
  float t = blurred.a > 1e-4 ? coc : 0.0;
  out_color = vec4(mix(sharp.rgb, blurred.rgb, t), sharp.a);
}
