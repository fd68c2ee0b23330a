// The fragment-stage "PerFrame" block, rebuilt by the uniform manager every time a camera becomes
// current. The offsets are fixed: the CPU side writes the same layout (renderer/src/uniforms.h).
// A program may define PER_FRAME_BINDING before including to move the block to another binding.
#ifndef LUMBRA_PER_FRAME_GLSL
#define LUMBRA_PER_FRAME_GLSL

#ifndef PER_FRAME_BINDING
#define PER_FRAME_BINDING 2
#endif

layout(set = 0, binding = PER_FRAME_BINDING, std140) uniform PerFrame
{
  mat4 view;                    // 0
  mat4 projection;              // 64
  mat4 view_projection;         // 128
  mat4 inverse_view_projection; // 192
  vec4 camera_position;         // 256: xyz
  vec4 sun_direction;           // 272: xyz unit direction towards the sun, w intensity
  vec4 sun_color;               // 288: rgb linear
  vec4 sky_color;               // 304: rgb linear, w ambient intensity
  vec4 backbuffer_size;         // 320: width, height, 1 / width, 1 / height of the full render size
  vec4 time;                    // 336: total seconds, frame time, frame counter, 0
  uvec4 lights;                 // 352: light count, first record in "LightBuffer", first in "LightIndexBuffer", 0
  // 368: the post effects' blend target
  vec4 fog;              // globalDensityFactor, heightFogDensity, heightFogYOffset, heightFogNoiseFactor
  vec4 fog_albedo;       // heightFogAlbedo
  vec4 sky;              // heightFogNoiseScale, skyExposure, cloudDensity, cloudCoverage
  vec4 background_color; // backgroundColor
  vec4 post_sun;         // xyz towards the sun from sunAzimuthElevation, w sunIntensity
  vec4 post_sun_color;   // sunColor
  vec4 lens;             // chromaShiftFactor, chromaShiftFalloff, vignetteFalloff, scanlinesFalloff
  vec4 scanlines_color;  // scanlinesColor
  vec4 exposure;         // preExposure, exposureCompensation, minBrightness, maxBrightness
  vec4 bloom;            // bloomIntensity, bloomThreshold, bloomRamp, bloomLuminanceClamp
  vec4 grain;            // bloomDirtMaskStrength, grainIntensity, grainResponse, rainPuddleStrength
  vec4 post_misc;        // atmosphereDensity, cameraShakeFactor, 1 with a sky panorama, 0
  vec4 dof;              // focus distance, focusRange, blurRadius, 0
  // 576: the camera's previous view-projection without the upscaler's jitter (its current one on
  // its first frame)
  mat4 previous_view_projection;
  vec4 jitter; // 640: this frame's sub-pixel offset, xy render pixels (x right, y down), zw in NDC
} per_frame;

#endif
