// The renderer's frame: the managers of render passes, pipeline layouts, pipelines and
// framebuffers started together, the configuration turned into images, generic passes and the
// step list, the built-in pass table, and the per-frame walk over the steps between begin_frame
// and end_frame. Main thread only.
#pragma once
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/camera_view.h"
#include "renderer/src/render_pass_generic.h"
#include "renderer/src/renderer_config.h"

namespace Lumbra::Renderer
{
// "Initializing Renderer Managers..." with the render pass, vertex layout, pipeline layout,
// pipeline, draw call, compute call and framebuffer managers (after the render system). Also
// reloads the configuration after every swapchain recreation.
void init_renderer_managers();
// Destroys the generic passes and the configuration's images (deferred).
void shutdown_renderer();

// (Re)loads "config/renderer_config.json" through the data sources; a configuration that cannot
// be parsed or built is replaced by the last good one, or the built-in clear. Its uniform buffer
// definitions go to the uniform manager; when the material manager runs, the material pass
// configuration is reloaded after it (its pipelines use the new render passes). Returns whether
// the file's own configuration is active.
bool load_renderer_config();
// The same from a document in memory (tools and tests); null bytes count as a missing file.
bool load_renderer_config_from(const void* bytes, size_t size);

// The frame: begin_frame, the cameras resolved and their views computed, the steps in order
// (each camera switch rebuilds the uniforms and runs the render data updaters), the after-steps
// callbacks, end_frame. A skipped frame (no swapchain image this time) does nothing and gives
// false.
bool render(float elapsed);

// Where the frame's cameras come from: the layer that owns cameras sets it. Without a source every
// frame is drawn from the fallback view.
struct CameraSource
{
  Core::Ref (*get_active_camera)();
  Core::Ref (*find_camera)(Core::Name entity_name);
  CameraView (*compute_view)(Core::Ref camera, float aspect_ratio);
};
void set_camera_source(const CameraSource& source);

// The current camera's view (valid during render; the fallback view when no camera exists).
const CameraView& get_current_camera_view();
// The current camera's position in the frame's camera list (the visibility list slot).
u32 get_current_camera_slot();
// Called after the steps of a frame with the frame's primary command buffer (picking records here).
using AfterStepsCallback = void (*)(VkCommandBuffer command_buffer);
void add_after_steps_callback(AfterStepsCallback callback);
void remove_after_steps_callback(AfterStepsCallback callback);
// Called before the steps of a frame, after the frame start's queued uploads, with the frame's
// primary command buffer (the colour-grading LUT blends record here).
using BeforeStepsCallback = void (*)(VkCommandBuffer command_buffer);
void add_before_steps_callback(BeforeStepsCallback callback);
void remove_before_steps_callback(BeforeStepsCallback callback);
// Frames rendered since start-up (the frame counter of the uniform blocks).
u32 get_frame_counter();

// Built-in passes, registered before the configuration loads. `configure` runs when a step of
// that type is loaded, after the configuration's images and before its generic passes (so images
// a built-in pass creates can be their inputs); `execute` when the step runs.
using BuiltinExecute = void (*)(float elapsed, Core::Ref camera);
using BuiltinConfigure = void (*)();
void register_builtin_pass(Core::Name type, BuiltinExecute execute, BuiltinConfigure configure);
void clear_builtin_passes();
// Whether the configuration has a step of this built-in type: the one being loaded while the
// built-in passes configure, else the active one. A pass that reads what another built-in step
// makes asks this, as that step's objects may remain from an earlier configuration.
bool config_has_builtin_step(Core::Name type);

// The generic pass entry with this step name, or an empty entry.
GenericPassEntry find_generic_pass(Core::Name name);

// What the last load produced, for tools and tests.
const RendererConfig& get_active_config();
u32 generic_pass_count();
GenericPassEntry get_generic_pass(u32 index);
} // namespace Lumbra::Renderer
