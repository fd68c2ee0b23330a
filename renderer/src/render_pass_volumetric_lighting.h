// The volumetric lighting pass, built-in step "RenderPassVolumetricLighting": a froxel grid over
// the view (full render size / `volumetrics_pixels_per_cell` cells across, 64 depth slices, see
// shaders/include/volumetrics.glsl) of the fog of the post effects lit by the sun, the sky and the
// clustered point lights. Creates with every configuration that uses it the 3D RGBA16F images
// "VolumetricLightingBuffer" (per cell: rgb scattered radiance, a extinction),
// "VolumetricLightingBufferPrevFrame" (last frame's grid, blended in temporally) and
// "VolumetricLightingScatteringBuffer" (per cell: rgb light scattered towards the camera, a
// transmittance, from the camera to the slice's far edge), which the lighting samples through
// sample_volumetrics(). All three rest in the ShaderReadOnly layout between frames. Main thread
// only.
#pragma once

#include "core/types.h"

#include <glm/glm.hpp>

namespace Lumbra::Renderer::RenderPassVolumetricLighting
{
constexpr u32 slice_count = 64;
constexpr u32 default_pixels_per_cell = 16; // the setting's default

// The grid for a full render size: (width / p, height / p, 64) with p = pixels_per_cell (0 counts
// as 1); every dimension at least 1.
glm::uvec3 grid_size(glm::uvec2 full_size, u32 pixels_per_cell);

// Registers "RenderPassVolumetricLighting" and its constant buffer; without the render system it
// does nothing.
void init();
// Releases the pass objects and images (deferred) and unregisters the step.
void shutdown();
bool is_initialized();
// Whether the last configure found its programs and buffers and made its images (the step records
// work).
bool is_ready();
// The grid of the last configure (0 x 0 x 0 when not ready).
glm::uvec3 get_grid_size();
} // namespace Lumbra::Renderer::RenderPassVolumetricLighting
