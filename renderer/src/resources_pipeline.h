// The pipeline manager (resource type "Pipeline"): graphics and compute pipelines over GPU
// programs, a pipeline layout and a render pass, with the fixed pipeline-state vocabulary (depth,
// rasteriser, topology and blend states by index) and the vertex layouts of the vertex layout
// manager. A record with a compute program is a compute
// pipeline. Pipelines whose programs are recompiled while running are rebuilt in place.
#pragma once
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer
{
enum class DepthState : u8
{
  Default = 0,                    // test, write, greater or equal (reversed depth)
  DefaultNoDepthTestAndWrite = 1, // neither
  DefaultNoWrite = 2,             // test only
  DefaultNoDepthTest = 3,         // write, compare always
  EqualNoWrite = 4,               // compare equal; writes stay on and leave values unchanged
};
enum class RasterizerState : u8
{
  Default = 0,
  InvertedCulling = 1,
  DoubleSided = 2,
  Wireframe = 3,
  LineThick = 4,
};
enum class Topology : u8
{
  TriangleList = 0,
  LineList = 1,
};
enum class BlendState : u8
{
  Default = 0,
  AlphaBlend = 1, // premultiplied alpha
};

struct PipelineDescription
{
  Core::Name name;
  Core::Ref vertex_program;
  Core::Ref fragment_program;
  Core::Ref geometry_program;
  Core::Ref compute_program;
  Core::Ref layout;      // ResourcesPipelineLayout
  Core::Ref render_pass; // ResourcesRenderPass (graphics only)
  DepthState depth = DepthState::Default;
  RasterizerState rasterizer = RasterizerState::Default;
  Topology topology = Topology::TriangleList;
  BlendState blend = BlendState::Default;
  // Vertex input by layout name ("None", "Mesh", "DebugVertex"); no name means "None".
  Core::Name vertex_layout;
  // Per colour attachment in order; with blend_count 0 every attachment takes `blend`, and
  // attachments past blend_count take the last listed state.
  BlendState blends[8] = {};
  u8 blend_count = 0;
};

// The fixed state tables (index = configuration value; out-of-range values give index 0).
VkPipelineDepthStencilStateCreateInfo depth_state_info(DepthState state);
VkPipelineRasterizationStateCreateInfo rasterizer_state_info(RasterizerState state);
VkPrimitiveTopology topology_of(Topology topology);
VkPipelineColorBlendAttachmentState blend_attachment_state(BlendState state);
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::ResourcesPipeline
{
// Logs "Initializing Pipeline Manager...", registers the type "Pipeline" and rebuilds pipelines
// whose programs are recompiled.
void init();
bool is_initialized();

// Creates the record and builds its VkPipeline (viewport and scissor are dynamic state).
// A record whose pipeline could not be built is kept with a null pipeline (logged), so a fixed
// shader brings it back on reload; callers skip drawing with it.
Core::Ref create_pipeline(const PipelineDescription& description);
// Creates the pipelines of every listed record again (deferring the old ones).
void rebuild_pipelines(const Core::Ref* pipelines, u32 count);
// Hands the VkPipeline to deferred destruction and removes the record.
void destroy_pipeline(Core::Ref pipeline);

bool is_live(Core::Ref pipeline);
VkPipeline get_pipeline(Core::Ref pipeline);
bool is_compute(Core::Ref pipeline);
// What the record was built from (a default description for dead handles).
PipelineDescription get_description(Core::Ref pipeline);
Core::Ref get_layout(Core::Ref pipeline);
u32 active_count();
} // namespace Lumbra::Renderer::ResourcesPipeline
