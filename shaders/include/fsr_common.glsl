// The "FsrConstants" block the upscaler's and the sharpening step's programs share (std140, 256
// bytes; the CPU side is FsrConstants in renderer/src/render_pass_fsr.cpp), and their colour
// helpers.
#ifndef LUMBRA_FSR_COMMON_GLSL
#define LUMBRA_FSR_COMMON_GLSL

layout(set = 0, binding = 0, std140) uniform FsrConstants
{
  mat4 inverse_view_projection;  // this frame's, jittered (what the depth was drawn with)
  mat4 previous_view_projection; // the previous frame's, unjittered
  vec4 render_size;              // width, height, 1 / width, 1 / height of "Output"
  vec4 display_size;             // the same for the result
  vec4 jitter;                   // xy render pixels, z 1 drops the history
  vec4 sharpening;               // x strength, 0 none
} constants;

vec3 rgb_to_ycocg(vec3 c)
{
  return vec3(0.25 * c.r + 0.5 * c.g + 0.25 * c.b, 0.5 * c.r - 0.5 * c.b, -0.25 * c.r + 0.5 * c.g - 0.25 * c.b);
}

vec3 ycocg_to_rgb(vec3 c)
{
  return vec3(c.x + c.y - c.z, c.x + c.z, c.x - c.y - c.z);
}

#endif
