// A scene for the depth-of-field steps: a checker of 4-pixel squares (0 and 1) as the lit colour
// and, as a reversed-Z depth, a surface 5 units from the camera on the left half of the view and
// 100 units away on the right half.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#define PER_FRAME_BINDING 0
#include "include/per_frame.glsl"

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;
layout(location = 1) out float out_depth;

void main()
{
  ivec2 square = ivec2(gl_FragCoord.xy) / 4;
  float checker = float((square.x + square.y) & 1);
  out_color = vec4(checker, checker * 0.5, 1.0 - checker, 1.0);
  // Any point on the pixel's ray gives its direction; place the surface at the wanted distance.
  vec4 on_ray = per_frame.inverse_view_projection * vec4(in_uv * 2.0 - 1.0, 0.5, 1.0);
  vec3 direction = normalize(on_ray.xyz / on_ray.w - per_frame.camera_position.xyz);
  float wanted = in_uv.x < 0.5 ? 5.0 : 100.0;
  vec4 clip = per_frame.view_projection * vec4(per_frame.camera_position.xyz + direction * wanted, 1.0);
  out_depth = clip.z / clip.w;
}
