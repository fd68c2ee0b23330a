// Debug lines and triangles: world-space vertices with a packed colour and a mode byte, placed on
// screen by the debug pass's own view-projection (one block per frame in flight).
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0) uniform DebugView
{
  mat4 view_projection;
} debug_view;

layout(location = 0) in vec3 in_position;
layout(location = 1) in vec4 in_color;
layout(location = 2) in uint in_mode;

layout(location = 0) out vec4 out_color;
layout(location = 1) flat out uint out_mode;
layout(location = 2) out vec3 out_world_position;

void main()
{
  out_color = in_color;
  out_mode = in_mode & 0xFFu;
  out_world_position = in_position;
  gl_Position = debug_view.view_projection * vec4(in_position, 1.0);
}
