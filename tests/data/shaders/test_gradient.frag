// Writes a known function of the pixel position, so a read-back can check the fullscreen path.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/test_pattern.glsl"

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  out_color = pixel_test_pattern(gl_FragCoord.xy);
}
