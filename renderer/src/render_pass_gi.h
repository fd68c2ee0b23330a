// The voxel lighting pass, built-in step "RenderPassGI": copies the frame's hierarchy, chunk
// records and lights into their device buffers, fills the "GIConstants" block, traces the sun
// visibility ("Shadows", full size) and the sky irradiance ("PathTracerIrrad", half size) through
// the hierarchy, blends each with its history (temporal accumulation, sample counts in
// "...TempAccum") and blurs them edge-aware into "ShadowsBlurred2" and "PathTracerIrradBlurred2"
// for the lighting program. The images are the configuration's (declared with "storage": true);
// the pass takes them from the ShaderReadOnly layout and leaves them there. Main thread only.
#pragma once

#include "core/name.h"

namespace Lumbra::Renderer::RenderPassGI
{
// Registers "RenderPassGI" and its constant buffer; without the render system it does nothing.
void init();
// Releases the pass objects (deferred) and unregisters the step.
void shutdown();
bool is_initialized();
// Whether the last configure found its images, programs and buffers (the step records work).
bool is_ready();
// The irradiance program the last recorded frame dispatched: "path_tracer_irrad.comp" (one
// diffuse bounce) while the setting gi_num_diffuse_bounces is above 0, else
// "path_tracer_irrad_low.comp"; an empty Name before any frame.
Core::Name get_last_irradiance_program();
} // namespace Lumbra::Renderer::RenderPassGI
