// The temporal upscaler, built-in step "RenderPassFsr", and the contrast-adaptive sharpening
// step "RenderPassCas". Both read "Output" (the graded frame at the Full render size) and write
// "OutputResolved" (the configuration's image at the Backbuffer size).
//
// "RenderPassFsr" with the setting `fsr` at 0 copies "Output" into "OutputResolved" (a blit when
// the sizes or formats differ). Above 0 it reprojects its display-size history with
// "MotionVectors" (R16G16Float, current minus previous position in UV units), clamps it to the
// current frame's neighbourhood, drops it where "GBufferDepth" shows a disocclusion, accumulates
// the jittered samples of "Output" into it and sharpens the result by the float setting
// `fsr_sharpening` (default 1, 0 none). The frame's projection is jittered by jitter_offset (see
// the renderer's camera resolution), so a still image converges towards the display resolution.
//
// Layouts: "Output", "GBufferDepth" and "MotionVectors" are expected in ShaderReadOnly and left
// there; "OutputResolved" is expected in ColorAttachment and left in ColorAttachment (the
// configuration moves it to ShaderReadOnly for "Present", as it does without the step).
//
// The pass's own images (history ping-pong, previous depth, sharpened result) form its
// "context", rebuilt by the step's configure callable on every configuration load; the old
// context goes back through the render system's deferred destruction as type "FsrContext".
// Main thread only.
#pragma once

#include "core/types.h"
#include "renderer/src/camera_view.h"

#include <glm/glm.hpp>

namespace Lumbra::Renderer::RenderPassFsr
{
// Creation flags of the context (the values the upscaling interface is known by).
namespace ContextFlags
{
constexpr u32 high_dynamic_range = 1;
constexpr u32 depth_inverted = 8;
constexpr u32 auto_exposure = 32;
} // namespace ContextFlags

// Registers "RenderPassFsr" and "RenderPassCas"; without the render system it does nothing.
void init();
// Releases both contexts (deferred) and unregisters the steps.
void shutdown();
bool is_initialized();
// Whether the last configure of "RenderPassFsr" built its context and pipelines.
bool is_ready();

// The jitter cycle length for a render width upscaled to a display width:
// ceil(8 * (display / render)^2), at least 1.
u32 jitter_phase_count(u32 render_width, u32 display_width);
// The frame's sub-pixel offset of the projection in render pixels, in [-0.5, 0.5): the Halton
// (2, 3) point of index (frame_counter mod phase_count) + 1, minus 0.5.
glm::vec2 jitter_offset(u32 frame_counter, u32 phase_count);
// Moves a view's projection by a sub-pixel offset of a `render_size` frame (render pixels, x right,
// y down): the projection, view-projection and their inverses carry it afterwards. Clip x and y
// gain w times the offset in normalised device units, so every point moves by the same number of
// pixels for perspective and orthographic projections alike, and depth is untouched.
void apply_jitter(CameraView& view, glm::vec2 jitter, glm::uvec2 render_size);
// The offset the renderer applies this frame: zero while `fsr` is 0, else jitter_offset over the
// current Full and Backbuffer widths.
glm::vec2 current_jitter(u32 frame_counter);

// Drops the history: the next frame starts from the current frame alone (camera cuts, teleports).
void request_reset();

// For tools and tests: the flags of the current context (8, plus 1 and 32 in HDR mode 2), how many
// contexts were built since start-up, and how many frames started from an empty history.
u32 get_context_flags();
u32 get_context_build_count();
u32 get_history_reset_count();
// Contexts handed to the render system's deferred destruction ("FsrContext") and not destroyed yet.
u32 get_pending_context_count();
} // namespace Lumbra::Renderer::RenderPassFsr
