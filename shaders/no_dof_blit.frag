// Without depth of field: "LightingBuffer" into "SceneColor" unchanged, texel for texel.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0) uniform sampler2D colorImage;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  out_color = texelFetch(colorImage, ivec2(gl_FragCoord.xy), 0);
}
