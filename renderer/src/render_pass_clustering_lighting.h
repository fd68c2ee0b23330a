// The deferred lighting pass, built-in step "RenderPassClusteringLighting": with every
// configuration that uses it, creates the lit image "LightingBuffer" (full render size, linear
// HDR, 16-bit float RGBA) and a fullscreen pass that lights the G-buffer ("GBufferAlbedo",
// "GBufferNormal", "GBufferDepth") with the sun, the sky and the frame's lights, read through the
// light clusters ("LightBuffer" records listed per cluster in "LightIndexBuffer"). The program is
// chosen from what the configuration provides: the voxel lighting's results
// ("PathTracerIrradBlurred2", "PathTracerReflections3", "ShadowsBlurred2") when the GI step is
// ready, and the fog of the volumetric step ("VolumetricLightingScatteringBuffer") when it made
// its grid; without it the height fog is computed along each view ray. Pixels without geometry
// show the sky. "LightingBuffer" rests in the ShaderReadOnly layout between frames.
// Main thread only.
#pragma once

#include "core/name.h"
#include "core/types.h"

namespace Lumbra::Renderer::RenderPassClusteringLighting
{
// Registers "RenderPassClusteringLighting"; without the render system it does nothing.
void init();
// Releases the pass and its image (deferred) and unregisters the step.
void shutdown();
bool is_initialized();
// Whether the last configure built its image and pass (the step records work).
bool is_ready();
// The fragment program the last configure chose ("lighting.frag", "lighting_gi.frag",
// "lighting_vol.frag" or "lighting_gi_vol.frag"); an empty Name when not ready.
Core::Name get_program();
} // namespace Lumbra::Renderer::RenderPassClusteringLighting
