// A fullscreen program reading the "PerInstance" block packed from a uniform buffer definition
// (the backbuffer size) and the "PerFrame" block (the sun intensity).
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#define PER_FRAME_BINDING 1
#include "include/per_frame.glsl"

layout(set = 0, binding = 0, std140) uniform PerInstance
{
  vec4 backbuffer_size;
} instance;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  out_color = vec4(instance.backbuffer_size.x / 1000.0, instance.backbuffer_size.y / 1000.0,
                   per_frame.sun_direction.w / 10.0, 1.0);
}
