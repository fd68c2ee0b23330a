// A scene for the upscaler's tests: fine stripes (a period of about six display pixels, three
// render pixels at half size), a smooth pattern and a hard diagonal edge, evaluated at the
// pixel's unjittered position, as geometry drawn with the frame's jittered projection would be.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/per_frame.glsl"

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  vec2 uv = (gl_FragCoord.xy - per_frame.jitter.xy) * per_frame.backbuffer_size.zw;
  const float tau = 6.2831853;
  float waves = 0.5 + 0.4 * sin(tau * 3.0 * uv.x) * cos(tau * 2.0 * uv.y);
  float stripes = 0.5 + 0.4 * sin(tau * (27.0 * uv.x + 11.0 * uv.y));
  float edge = uv.x + 0.6 * uv.y < 0.8 ? 0.85 : 0.15;
  out_color = vec4(waves, edge, stripes, 1.0);
}
