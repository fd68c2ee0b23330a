// User-interface fragments: the vertex colour (sRGB-encoded, as the interface library works)
// times the draw's texture, written premultiplied. The backbuffer takes linear values (its format
// encodes them), so the colour is decoded first.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/bindless.glsl"

layout(set = 0, binding = 0, std140) uniform ImGuiDraw
{
  vec4 scale_offset;
  uvec4 texture_info;
} draw;

layout(location = 0) in vec2 in_uv;
layout(location = 1) in vec4 in_color;
layout(location = 0) out vec4 out_color;

vec3 srgb_to_linear(vec3 c)
{
  return mix(c / 12.92, pow((c + 0.055) / 1.055, vec3(2.4)), greaterThan(c, vec3(0.04045)));
}

void main()
{
  vec4 color = in_color * sample_global_image(draw.texture_info.x, 0u, in_uv);
  if (draw.texture_info.y != 0u)
    color.rgb = srgb_to_linear(color.rgb);
  out_color = vec4(color.rgb * color.a, color.a);
}
