// Writes the colour of its per-instance block; alpha comes from the "PerFrame" block's sun
// intensity, so a read-back also sees that the frame block is bound.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/per_frame.glsl"

layout(set = 0, binding = 1, std140) uniform PerInstanceFragment
{
  vec4 color;
} instance;

layout(location = 0) out vec4 out_color;

void main()
{
  out_color = vec4(instance.color.rgb, per_frame.sun_direction.w / 4.0);
}
