// Draws one rectangle per instance data block: six vertices, or the indices 0..5 of an index
// buffer, pulled from gl_VertexIndex. Checks the per-instance path of the draw calls.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0, std140) uniform PerInstanceVertex
{
  vec4 rectangle; // x0, y0, x1, y1 in clip space
} instance;

void main()
{
  const int corner_of_vertex[6] = int[6](0, 1, 2, 2, 1, 3);
  const int corner = corner_of_vertex[gl_VertexIndex % 6];
  const vec2 position = vec2((corner & 1) != 0 ? instance.rectangle.z : instance.rectangle.x,
                             (corner & 2) != 0 ? instance.rectangle.w : instance.rectangle.y);
  gl_Position = vec4(position, 0.5, 1.0);
}
