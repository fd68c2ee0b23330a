// User-interface vertices (ImGui's 20-byte vertex: position in pixels, uv, packed colour), placed
// on the backbuffer by the draw's scale and offset.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0, std140) uniform ImGuiDraw
{
  vec4 scale_offset;  // x, y scale; z, w offset (pixels to clip space)
  uvec4 texture_info; // x the bindless image index, y 1 when the target stores sRGB-encoded values
} draw;

layout(location = 0) in vec2 in_position;
layout(location = 1) in vec2 in_uv;
layout(location = 2) in vec4 in_color;

layout(location = 0) out vec2 out_uv;
layout(location = 1) out vec4 out_color;

void main()
{
  out_uv = in_uv;
  out_color = in_color;
  gl_Position = vec4(in_position * draw.scale_offset.xy + draw.scale_offset.zw, 0.0, 1.0);
}
