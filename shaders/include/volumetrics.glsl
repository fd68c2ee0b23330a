// The froxel grid of the volumetric lighting (renderer/src/render_pass_volumetric_lighting.cpp):
// (full width / pixels_per_cell, full height / pixels_per_cell, 64) cells over the view, cell
// (x, y) covering the texture coordinates [x, x + 1) / width by [y, y + 1) / height of the full
// render size and slice k the view depths [far t0^2, far t1^2) with t0 = k / 64, t1 = (k + 1) / 64
// and far = 150 units: a quadratic distribution, thin slices near the camera where fog edges show,
// and no singularity at the camera (slice 0 starts at depth 0).
//
// "VolumetricLightingScatteringBuffer" holds in texel (x, y, k) the light scattered towards the
// camera (rgb) and the transmittance (a) of the segment from the camera to the far edge of slice
// k; sample_volumetrics interpolates it for any view depth, and a lit colour c behind that depth
// becomes c * a + rgb. Depths past the grid read the last slice.
//
// A program that defines VOLUMETRICS_CONSTANTS_BINDING before including gets the pass's
// "VolumetricConstants" block (the CPU side writes the same layout) at that binding.
#ifndef LUMBRA_VOLUMETRICS_GLSL
#define LUMBRA_VOLUMETRICS_GLSL

#define VOLUMETRICS_SLICE_COUNT 64
#define VOLUMETRICS_FAR 150.0

// The view depth at a slice coordinate t in [0, 1] (t = k / 64 is where slice k starts).
float volumetrics_depth_of(float t)
{
  return VOLUMETRICS_FAR * t * t;
}

// The slice coordinate of a view depth, clamped to [0, 1].
float volumetrics_slice_of(float view_depth)
{
  return sqrt(clamp(view_depth / VOLUMETRICS_FAR, 0.0, 1.0));
}

// (in-scattered rgb, transmittance) from the camera to `view_depth` at texture coordinate `uv`.
vec4 sample_volumetrics(sampler3D scatter, vec2 uv, float view_depth)
{
  // Texel k ends at slice position k + 1: between the camera (nothing scattered, everything
  // transmitted) and the end of slice 0 the result fades in linearly.
  float position = volumetrics_slice_of(view_depth) * float(VOLUMETRICS_SLICE_COUNT);
  float w = (clamp(position - 1.0, 0.0, float(VOLUMETRICS_SLICE_COUNT - 1)) + 0.5) /
            float(VOLUMETRICS_SLICE_COUNT);
  vec4 value = textureLod(scatter, vec3(uv, w), 0.0);
  if (position < 1.0)
    value = mix(vec4(0.0, 0.0, 0.0, 1.0), value, max(position, 0.0));
  return value;
}

#ifdef VOLUMETRICS_CONSTANTS_BINDING
layout(set = 0, binding = VOLUMETRICS_CONSTANTS_BINDING, std140) uniform VolumetricConstants
{
  mat4 inverse_view_projection;  // 0
  mat4 previous_view_projection; // 64: the previous frame's camera
  vec4 camera_position;          // 128: xyz, w 1 when the previous grid may be blended in
  vec4 camera_forward;           // 144: xyz unit view direction, w 0
  vec4 grid;                     // 160: width, height, slices, pixels per cell
  vec4 fog;                      // 176: globalDensityFactor, heightFogDensity, heightFogYOffset,
                                 //      heightFogNoiseFactor
  vec4 fog_albedo;               // 192: heightFogAlbedo
  vec4 fog_shape;                // 208: heightFogNoiseScale, height falloff, seconds, depth jitter
  vec4 sun_direction;            // 224: xyz towards the sun, w intensity
  vec4 sun_color;                // 240: rgb linear
  vec4 sky_color;                // 256: rgb linear, w ambient intensity
  uvec4 lights;                  // 272: light records, first light record, first cluster record, 0
  vec4 blend;                    // 288: history weight, Henyey-Greenstein g, 0, 0
} vol;

// The world position of a cell's sample at texture coordinate uv and view depth `depth`.
vec3 volumetrics_world_position(vec2 uv, float depth)
{
  vec4 point = vol.inverse_view_projection * vec4(uv * 2.0 - 1.0, 0.5, 1.0);
  vec3 direction = normalize(point.xyz / point.w - vol.camera_position.xyz);
  return vol.camera_position.xyz + direction * (depth / max(dot(direction, vol.camera_forward.xyz), 1e-4));
}
#endif

#endif
