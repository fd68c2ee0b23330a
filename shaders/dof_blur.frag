// Depth of field, step 3: a disc gather over "DoFHalf" ("DoFBlurred", Half). Samples lie on a
// golden-angle spiral of radius blurRadius full-size pixels; a sample counts when its own circle
// of confusion reaches this pixel, and the premultiplied sum is divided by the summed CoC.
// rgb: the blurred colour; a: the mean CoC of the samples that reached (0: nothing to blur).
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#define PER_FRAME_BINDING 1
#include "include/per_frame.glsl"

layout(set = 0, binding = 0) uniform sampler2D inputImage;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

const int sample_count = 48;
const float golden_angle = 2.39996323;

void main()
{
  ivec2 size = textureSize(inputImage, 0);
  float radius = max(per_frame.dof.z * 0.5, 0.0); // in half-size pixels
  vec2 center = gl_FragCoord.xy;
  vec4 sum = vec4(0.0);
  float reached = 0.0;
  for (int i = 0; i < sample_count; ++i)
  {
    float r = sqrt((float(i) + 0.5) / float(sample_count)) * radius;
    float angle = float(i) * golden_angle;
    ivec2 texel = clamp(ivec2(center + r * vec2(cos(angle), sin(angle))), ivec2(0), size - 1);
    vec4 s = texelFetch(inputImage, texel, 0);
    // s.a is the sample's CoC; its blur disc has radius s.a x radius.
    float weight = clamp(s.a * radius - r + 1.0, 0.0, 1.0);
    sum += s * weight;
    reached += weight;
  }
  vec3 color = sum.a > 1e-5 ? sum.rgb / sum.a : vec3(0.0);
  out_color = vec4(color, reached > 0.0 ? sum.a / reached : 0.0);
}
