// The blended grading LUT "TargetColorGradingLut" the "Post" program samples: the LUT blend
// callback of the post effects (each post effect's grading LUT built on the CPU when its grading,
// tonemapper, cube or the display changed, cached per post effect), the frame's queue of blends,
// and their recording with the compute program "blend_color_grading_lut.comp" at the start of the
// frame's steps. Main thread only.
//
// Images: "TargetColorGradingLut" (33^3, R16G16B16A16 unorm, storage + sampled; between frames in
// SHADER_READ_ONLY_OPTIMAL, to be sampled with a linear clamp sampler) and one source image per
// post effect, "ColorGradingLut_<gradingLut>_<post effect>" (two post effects sharing a cube file
// still grade it differently, so the image belongs to the post effect, not to the cube).
#pragma once
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer::ColorGradingTarget
{
constexpr const char* target_image_name = "TargetColorGradingLut";
constexpr const char* program_name = "blend_color_grading_lut.comp";
// Blends one frame records at most; later ones are dropped with a warning.
constexpr u32 max_blends_per_frame = 12;

// Creates "TargetColorGradingLut" (cleared to 0), sets the post effects' LUT blend callback and
// records the queued blends before the steps of every frame. Needs the render system and the
// image and buffer managers; the program is looked up when the first blend is recorded.
void init();
// Drops the queue, the cached LUTs and the pass objects, clears the callbacks.
void shutdown();
bool is_initialized();

// The post effects' LutBlendCallback: blends `source`'s LUT with `weight` into the target image
// when `target` is "_blend_target" (other targets have no image). A weight of 1 or more replaces
// whatever is queued (the blend no longer depends on it); a weight of 0 or less is skipped.
void blend_lut(Core::Ref target, Core::Ref source, float weight);
// Records the queued blends in order into `command_buffer` and empties the queue: the target
// goes to GENERAL, one dispatch per blend with a barrier between them, then back to
// SHADER_READ_ONLY_OPTIMAL for fragment and compute readers. Source uploads were recorded at the
// frame start before this. Without blends nothing is recorded.
void record_blends(VkCommandBuffer command_buffer);

Core::Ref get_target_image();
// The source image of a post effect's LUT (invalid before its first blend).
Core::Ref get_source_image(Core::Ref post_effect);
// How many CPU LUT builds ran since init (tests check that nothing is rebuilt needlessly).
u32 get_build_count();
u32 get_queued_blend_count();
} // namespace Lumbra::Renderer::ColorGradingTarget
