// The voxel lighting pass, built-in step "RenderPassGI": creates its images with every
// configuration that uses it (the path tracer's, irradiance, reflection and shadow images with
// their temporal sample counts, and the diffuse and specular lighting atlases), copies the frame's
// hierarchy, chunk records and lights into their device buffers, fills the "GIConstants" block and
// records the frame's dispatches: the atlas updates, the reference path tracer (quarter size), the
// irradiance, reflection and sun visibility traces (half size), their temporal blends and
// edge-aware blurs (full size) and the combination into "PathTracerIrradBlurred2",
// "PathTracerReflections3" and "ShadowsBlurred2", which the lighting program reads. The images
// rest in the ShaderReadOnly layout between frames. Main thread only.
#pragma once

#include "core/name.h"
#include "core/types.h"

namespace Lumbra::Renderer::RenderPassGI
{
// Registers "RenderPassGI" and its constant buffers; without the render system it does nothing.
void init();
// Releases the pass objects and images (deferred) and unregisters the step.
void shutdown();
bool is_initialized();
// Whether the last configure found its programs and buffers and made its images (the step
// records work).
bool is_ready();
// The irradiance program the last recorded frame dispatched: "path_tracer_irrad.comp" (one
// diffuse bounce) while the setting gi_num_diffuse_bounces is above 0, else
// "path_tracer_irrad_low.comp"; an empty Name before any frame.
Core::Name get_last_irradiance_program();
// The same for reflections: "path_tracer_spec.comp" while gi_num_specular_bounces is above 0,
// else "path_tracer_spec_low.comp".
Core::Name get_last_reflection_program();
// How many frames the reference path tracer has added to its sum since the camera last moved
// (0 on the first frame of a view).
u32 get_path_tracer_sample_count();
} // namespace Lumbra::Renderer::RenderPassGI
