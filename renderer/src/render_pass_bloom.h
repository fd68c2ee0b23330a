// The bloom and luminance pass, built-in step "RenderPassBloom": reads the linear HDR image
// "SceneColor" (left in the ShaderReadOnly layout by the steps before) and, with every
// configuration that uses it, creates
//   "BloomBright"   the bright pass and its downsampled chain (R16G16B16A16Float, level_count
//                   levels, level m of level_size: half the render width, the full height, halved
//                   per level, so one invocation of a 32 x 2 group covers one texel of a level),
//   "BloomSummed"   the same chain, each level its bright level plus the tent-filtered sum of the
//                   levels below it,
//   "ScenePingPong" SceneColor + bloomIntensity x the mean of the chain's levels (Full size,
//                   R16G16B16A16Float),
// and the storage buffers "Histogram" (256 log2-luminance bins, uint each) and "AvgLum"
// (std430 {float average_luminance; float exposure; float pad[2];}; pad[0] is 1 once a frame has
// written it). Every frame the step dispatches the bright pass with the histogram, the average
// luminance and exposure, the downsamples and the upward sums, and leaves the three images in
// SHADER_READ_ONLY_OPTIMAL and "AvgLum" visible to fragment and compute reads. Main thread only.
#pragma once

#include "core/types.h"

#include <glm/glm.hpp>

namespace Lumbra::Renderer::RenderPassBloom
{
// Registers "RenderPassBloom" and its parameter buffer; without the render system it does nothing.
void init();
// Releases the pass objects, images and buffers (deferred) and unregisters the step.
void shutdown();
bool is_initialized();
// Whether the last configure found "SceneColor" and the programs and made its images and buffers
// (the step records work).
bool is_ready();

// Levels of the bloom chain for the render size (w, h): floor(log2(max(h, w / 2))) + 1, so the
// chain ends at 1 x 1. Zero dimensions count as 1.
u32 level_count(glm::uvec2 render_size);
// The size of level m of "BloomBright" and "BloomSummed": max(1, (w / 2) >> m) x max(1, h >> m)
// (what Vulkan gives mip m of a max(1, w / 2) x max(1, h) image).
glm::uvec2 level_size(glm::uvec2 render_size, u32 level);
// Work groups of the dispatch writing level m: ((w / 2 >> m) + 31) / 32 x ((h >> m) + 1) / 2 x 1
// with both sizes taken from level_size, so never 0.
glm::uvec3 level_group_count(glm::uvec2 render_size, u32 level);
// Work groups of the dispatch writing "ScenePingPong" (32 x 2 invocations over w x h).
glm::uvec3 composite_group_count(glm::uvec2 render_size);
} // namespace Lumbra::Renderer::RenderPassBloom
