// Particles into the G-buffer, fragment side: the particle's colour (linear) with its emission in
// the albedo's alpha, the face normal with w = 2 (1 + roughness, particles are fully rough) and
// no pickable owner (the id image's clear value), and the camera's motion as the motion vector
// (the records' own velocities are not added).
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/per_frame.glsl"
#include "include/motion_vectors.glsl"

layout(location = 0) flat in vec3 in_normal;
layout(location = 1) flat in vec3 in_color;
layout(location = 2) flat in float in_emission;

layout(location = 0) out vec4 out_albedo;
layout(location = 1) out vec4 out_normal;
layout(location = 2) out uint out_id;
layout(location = 3) out vec2 out_motion;

void main()
{
  out_albedo = vec4(in_color, in_emission);
  out_normal = vec4(in_normal, 2.0);
  out_id = 0xFFFFFFFFu;
  out_motion = camera_motion(gl_FragCoord);
}
