// Fills the G-buffer with a flat surface until material passes draw real geometry.
#version 450
/* __PREPROCESSOR DEFINES__ */

#ifndef GBUFFER_ALBEDO
#define GBUFFER_ALBEDO vec4(0.2, 0.3, 0.4, 1.0)
#endif

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_albedo;
layout(location = 1) out vec4 out_normal;
layout(location = 3) out vec2 out_motion; // a flat fill does not move

void main()
{
  out_albedo = GBUFFER_ALBEDO;
  out_normal = vec4(0.5, 0.5, 1.0, 0.0);
  out_motion = vec2(0.0);
}
