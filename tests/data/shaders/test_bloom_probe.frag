// Reads the bloom pass's "AvgLum" buffer the way the final post pass does (a storage buffer of
// the fragment stage) and writes (exposure, average luminance, pad[0], 1) to every pixel.
#version 450
/* __PREPROCESSOR DEFINES__ */

layout(set = 0, binding = 0, std430) readonly buffer AvgLum
{
  float average_luminance;
  float exposure;
  float pad[2];
} avg_lum;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

void main()
{
  out_color = vec4(avg_lum.exposure, avg_lum.average_luminance, avg_lum.pad[0], 1.0);
}
