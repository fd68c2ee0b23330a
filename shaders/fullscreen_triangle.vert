// Fullscreen triangle: three vertices from gl_VertexIndex, uv (0,0) top-left to (1,1) bottom-right.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/common.glsl"

layout(location = 0) out vec2 out_uv;

void main()
{
  const vec2 position = fullscreen_triangle_position(gl_VertexIndex);
  out_uv = position * 0.5 + 0.5;
  gl_Position = vec4(position, 0.0, 1.0);
}
