// Mesh components in the G-buffer: the sub-mesh's colour (material "Kd" times the component's
// tint, linear), the world normal (w: 1 + roughness, meshes are fully rough) and the owner's
// picking id, and the camera's motion as the motion vector (include/motion_vectors.glsl). Meshes
// emit no light.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#include "include/per_frame.glsl"
#include "include/motion_vectors.glsl"

layout(location = 0) in vec3 in_normal;

// Written per draw by the mesh component manager (core/components/mesh_manager.h, FragmentData).
layout(set = 0, binding = 1, std140) uniform PerInstanceFragment
{
  vec4 color;
  vec4 parameter_bias;
  uint owner_id;
} instance;

layout(location = 0) out vec4 out_albedo;
layout(location = 1) out vec4 out_normal;
layout(location = 2) out uint out_id;
layout(location = 3) out vec2 out_motion;

void main()
{
  out_albedo = vec4(max(instance.color.rgb, vec3(0.0)), 0.0);
  // A zero normal (a degenerate triangle) would turn into NaN and poison the lighting.
  const float length_squared = dot(in_normal, in_normal);
  out_normal = vec4(length_squared > 1e-20 ? in_normal * inversesqrt(length_squared) : vec3(0.0, 1.0, 0.0), 2.0);
  out_id = instance.owner_id;
  out_motion = camera_motion(gl_FragCoord);
}
