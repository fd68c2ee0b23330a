// The last step of the HDR image into "Output": exposure (from the "AvgLum" buffer of the bloom
// step), chromatic shift, vignette and scanlines on the linear image, then the grading LUT
// ("TargetColorGradingLut", grading and tonemapper in one 33^3 table over the encoded input
// x / (x + 1)) and film grain on the display values. With the default post effect the lens
// effects and the grain leave the image as it is.
// Inputs from "PerFrame": lens = (chromaShiftFactor, chromaShiftFalloff, vignetteFalloff,
// scanlinesFalloff), scanlines_color, grain = (bloomDirtMaskStrength, grainIntensity,
// grainResponse, rainPuddleStrength), time.
#version 450
#extension GL_GOOGLE_include_directive : require
/* __PREPROCESSOR DEFINES__ */
#define PER_FRAME_BINDING 3
#include "include/per_frame.glsl"

layout(set = 0, binding = 0) uniform sampler2D inputImage;
layout(set = 0, binding = 1) uniform sampler3D gradingLut;
layout(set = 0, binding = 2, std430) readonly buffer AvgLum
{
  float average_luminance;
  float exposure;
  float pad0;
  float pad1;
}
avg_lum;

layout(location = 0) in vec2 in_uv;
layout(location = 0) out vec4 out_color;

const float lut_size = 33.0;

vec3 scene(vec2 uv)
{
  return max(texture(inputImage, uv).rgb, vec3(0.0));
}

float grain_noise(vec2 pixel, float frame)
{
  vec3 p = fract(vec3(pixel, frame) * vec3(0.1031, 0.1030, 0.0973));
  p += dot(p, p.yzx + 33.33);
  return fract((p.x + p.y) * p.z);
}

void main()
{
  vec2 from_center = in_uv - 0.5;
  float r2 = dot(from_center, from_center) * 2.0; // 1 at the corners

  // Chromatic shift: red and blue sampled apart along the radius, growing towards the edges.
  float shift = per_frame.lens.x * per_frame.lens.y * 0.01 * r2;
  vec3 color;
  if (shift != 0.0)
    color = vec3(scene(in_uv - from_center * shift).r, scene(in_uv).g, scene(in_uv + from_center * shift).b);
  else
    color = scene(in_uv);

  float exposure = avg_lum.exposure;
  color *= (exposure > 0.0 && !isinf(exposure) && !isnan(exposure)) ? exposure : 1.0;

  // Vignette: darker corners by the falloff.
  color *= clamp(1.0 - per_frame.lens.z * r2 * r2, 0.0, 1.0);

  // Scanlines: every other pair of pixel rows leans towards the scanline colour.
  float row = floor(gl_FragCoord.y * 0.5);
  float line = mod(row, 2.0) * clamp(per_frame.lens.w, 0.0, 1.0);
  color = mix(color, per_frame.scanlines_color.rgb, line * per_frame.scanlines_color.a);

  // The LUT's input is x / (x + 1), sampled at the texel centres.
  vec3 encoded = color / (color + 1.0);
  vec3 coordinates = encoded * ((lut_size - 1.0) / lut_size) + 0.5 / lut_size;
  vec3 graded = texture(gradingLut, coordinates).rgb;

  // Film grain, strongest in the mid tones.
  float intensity = per_frame.grain.y;
  if (intensity > 0.0)
  {
    float luminance = dot(graded, vec3(0.2126, 0.7152, 0.0722));
    float response = pow(clamp(1.0 - abs(luminance * 2.0 - 1.0), 0.0, 1.0), max(per_frame.grain.z, 0.0));
    float noise = grain_noise(gl_FragCoord.xy, per_frame.time.z) - 0.5;
    graded += noise * intensity * response;
  }
  out_color = vec4(clamp(graded, 0.0, 1.0), 1.0);
}
