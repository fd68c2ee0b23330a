// Pipeline records, the fixed pipeline-state tables and pipeline creation.
#include "renderer/src/resources_pipeline.h"

#include "core/component_storage.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/resources_render_pass.h"
#include "renderer/src/vertex_layouts.h"

#include <algorithm>

namespace Lumbra::Renderer
{
// Starts from reversed-depth defaults (test and write on, pass when greater or equal) and changes
// only what the chosen state differs in; values outside the enum fall to the default branch and
// keep those defaults.
VkPipelineDepthStencilStateCreateInfo depth_state_info(DepthState state)
{
  VkPipelineDepthStencilStateCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  info.depthTestEnable = VK_TRUE;
  info.depthWriteEnable = VK_TRUE;
  info.depthCompareOp = VK_COMPARE_OP_GREATER_OR_EQUAL;
  switch (state)
  {
  // With the test off, depth writes are also off and the compare op set here has no effect.
  case DepthState::DefaultNoDepthTestAndWrite:
    info.depthTestEnable = VK_FALSE;
    info.depthWriteEnable = VK_FALSE;
    info.depthCompareOp = VK_COMPARE_OP_NEVER;
    break;
  case DepthState::DefaultNoWrite:
    info.depthWriteEnable = VK_FALSE;
    break;
  // The test stays enabled but always passes, so every fragment writes its depth.
  case DepthState::DefaultNoDepthTest:
    info.depthCompareOp = VK_COMPARE_OP_ALWAYS;
    break;
  // Only the compare op changes, so only fragments at exactly the stored depth pass.
  case DepthState::EqualNoWrite:
    info.depthCompareOp = VK_COMPARE_OP_EQUAL;
    break;
  default:
    break;
  }
  info.maxDepthBounds = 1.0f;
  return info;
}

// Solid fill, back faces culled, counter-clockwise front faces and line width 2 are the base; each
// state changes one or two of these, and unknown values keep them all.
VkPipelineRasterizationStateCreateInfo rasterizer_state_info(RasterizerState state)
{
  VkPipelineRasterizationStateCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  info.polygonMode = VK_POLYGON_MODE_FILL;
  info.cullMode = VK_CULL_MODE_BACK_BIT;
  info.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  info.lineWidth = 2.0f;
  switch (state)
  {
  case RasterizerState::InvertedCulling:
    info.cullMode = VK_CULL_MODE_FRONT_BIT;
    break;
  case RasterizerState::DoubleSided:
    info.cullMode = VK_CULL_MODE_NONE;
    break;
  // Polygons are drawn as outlines and shifted by a constant depth bias of -2.
  case RasterizerState::Wireframe:
    info.polygonMode = VK_POLYGON_MODE_LINE;
    info.depthBiasEnable = VK_TRUE;
    info.depthBiasConstantFactor = -2.0f;
    break;
  case RasterizerState::LineThick:
    info.lineWidth = 6.0f;
    break;
  default:
    break;
  }
  return info;
}

// Anything but LineList, including out-of-range values, gives a triangle list.
VkPrimitiveTopology topology_of(Topology topology)
{
  return topology == Topology::LineList ? VK_PRIMITIVE_TOPOLOGY_LINE_LIST
                                        : VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
}

// All four channels are always written; blending stays off (zero-initialised) unless the state is
// AlphaBlend.
VkPipelineColorBlendAttachmentState blend_attachment_state(BlendState state)
{
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                              VK_COLOR_COMPONENT_A_BIT;
  if (state == BlendState::AlphaBlend)
  {
    attachment.blendEnable = VK_TRUE;
    // Source factor one with destination one-minus-source-alpha: a source alpha of 0.25 keeps 75%
    // of the destination and adds the source colour unscaled.
    attachment.srcColorBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.dstAlphaBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
  }
  return attachment;
}
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::ResourcesPipeline
{
namespace
{
using Core::Name;
using Core::Ref;

// The record storage plus the field indices that init gets back from add_field; every accessor
// below reads records through these indices.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 description_field = 0;
  u32 pipeline_field = 0;
} state;

// The whole description is stored by value in one field, so it has to fit the storage's per-field
// size.
static_assert(sizeof(PipelineDescription) <= Core::max_field_bytes);

template <typename T> T& field(u32 index, Ref pipeline)
{
  return Core::field_at<T>(state.storage, index, pipeline);
}

// A program counts as usable only when its handle is live and it has a shader module; otherwise
// the pipeline name and the stage word are logged and false is returned.
bool usable_program(Ref program, const char* what, const PipelineDescription& description)
{
  if (ResourcesGpuProgram::is_live(program) && ResourcesGpuProgram::get_module(program))
    return true;
  LB_WARNING("Pipeline '%s' has no usable %s program.", description.name.text(), what);
  return false;
}

// Compute path: a single stage from the compute program plus the VkPipelineLayout of the
// description's layout record.
VkPipeline build_compute(const PipelineDescription& description)
{
  if (!usable_program(description.compute_program, "compute", description))
    return VK_NULL_HANDLE;
  VkComputePipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  info.stage = ResourcesGpuProgram::get_stage_info(description.compute_program);
  info.layout = ResourcesPipelineLayout::get_pipeline_layout(description.layout);
  VkPipeline pipeline = VK_NULL_HANDLE;
  LB_VK_CHECK(vkCreateComputePipelines(RenderSystem::get_device(), RenderSystem::get_pipeline_cache(), 1,
                                       &info, nullptr, &pipeline));
  return pipeline;
}

// Graphics path: a usable vertex program and a live render pass are required; geometry and
// fragment stages are added only when their handles are set, and a set but unusable one aborts the
// whole build instead of being skipped.
VkPipeline build_graphics(const PipelineDescription& description)
{
  if (!usable_program(description.vertex_program, "vertex", description))
    return VK_NULL_HANDLE;
  if (!ResourcesRenderPass::is_live(description.render_pass))
  {
    LB_WARNING("Pipeline '%s' has no render pass.", description.name.text());
    return VK_NULL_HANDLE;
  }
  // Room for vertex, geometry and fragment, the most stages this path adds.
  VkPipelineShaderStageCreateInfo stages[3];
  u32 stage_count = 0;
  stages[stage_count++] = ResourcesGpuProgram::get_stage_info(description.vertex_program);
  if (description.geometry_program.valid())
  {
    if (!usable_program(description.geometry_program, "geometry", description))
      return VK_NULL_HANDLE;
    stages[stage_count++] = ResourcesGpuProgram::get_stage_info(description.geometry_program);
  }
  if (description.fragment_program.valid())
  {
    if (!usable_program(description.fragment_program, "fragment", description))
      return VK_NULL_HANDLE;
    stages[stage_count++] = ResourcesGpuProgram::get_stage_info(description.fragment_program);
  }

  VkPipelineVertexInputStateCreateInfo vertex_input{};
  // An unknown layout name is only logged; the build continues.
  if (!VertexLayouts::fill_input_state(description.vertex_layout, vertex_input))
    LB_WARNING("Pipeline '%s' names the unknown vertex layout '%s'; it gets no vertex input.",
               description.name.text(), description.vertex_layout.text());
  VkPipelineInputAssemblyStateCreateInfo assembly{};
  assembly.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  assembly.topology = topology_of(description.topology);
  // Counts only: the viewport and scissor themselves are dynamic state, supplied when commands are
  // recorded.
  VkPipelineViewportStateCreateInfo viewport{};
  viewport.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  viewport.viewportCount = 1;
  viewport.scissorCount = 1;
  const VkPipelineRasterizationStateCreateInfo rasterizer = rasterizer_state_info(description.rasterizer);
  VkPipelineMultisampleStateCreateInfo multisample{};
  multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
  const VkPipelineDepthStencilStateCreateInfo depth = depth_state_info(description.depth);

  // One blend state per colour attachment of the render pass, so they always match.
  const u32 colour_count = ResourcesRenderPass::get_colour_attachment_count(description.render_pass);
  VkPipelineColorBlendAttachmentState blends[ResourcesRenderPass::max_attachments];
  // With blend_count 0 every attachment uses `blend`; otherwise attachment i takes blends[min(i,
  // listed - 1)], so blend_count 2 with four colour attachments gives blends[0], blends[1],
  // blends[1], blends[1].
  for (u32 i = 0; i < colour_count; ++i)
  {
    // Clamped to the array's 8 entries, so a larger blend_count cannot index past `blends`.
    const u32 listed = std::min<u32>(description.blend_count, 8);
    blends[i] =
        blend_attachment_state(listed == 0 ? description.blend : description.blends[std::min(i, listed - 1)]);
  }
  VkPipelineColorBlendStateCreateInfo blend{};
  blend.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  blend.attachmentCount = colour_count;
  blend.pAttachments = blends;

  const VkDynamicState dynamic_states[] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dynamic{};
  dynamic.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dynamic.dynamicStateCount = 2;
  dynamic.pDynamicStates = dynamic_states;

  VkGraphicsPipelineCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  info.stageCount = stage_count;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport;
  info.pRasterizationState = &rasterizer;
  info.pMultisampleState = &multisample;
  // A render pass without a depth attachment gets no depth-stencil state at all.
  info.pDepthStencilState =
      ResourcesRenderPass::has_depth_attachment(description.render_pass) ? &depth : nullptr;
  info.pColorBlendState = &blend;
  info.pDynamicState = &dynamic;
  info.layout = ResourcesPipelineLayout::get_pipeline_layout(description.layout);
  info.renderPass = ResourcesRenderPass::get_render_pass(description.render_pass);
  // Always the render pass's first subpass.
  info.subpass = 0;
  VkPipeline pipeline = VK_NULL_HANDLE;
  LB_VK_CHECK(vkCreateGraphicsPipelines(RenderSystem::get_device(), RenderSystem::get_pipeline_cache(), 1,
                                        &info, nullptr, &pipeline));
  return pipeline;
}

// Shared by create and rebuild: both kinds need a live pipeline layout, a valid compute program
// selects the compute path, and a built pipeline is given the description's name as its debug
// name.
VkPipeline build(const PipelineDescription& description)
{
  if (!ResourcesPipelineLayout::is_live(description.layout))
  {
    LB_WARNING("Pipeline '%s' has no pipeline layout.", description.name.text());
    return VK_NULL_HANDLE;
  }
  const VkPipeline pipeline =
      description.compute_program.valid() ? build_compute(description) : build_graphics(description);
  if (pipeline)
    Helper::set_debug_name(VK_OBJECT_TYPE_PIPELINE, pipeline, description.name.text());
  return pipeline;
}

// True when any listed program equals one of the description's four program slots.
bool uses_any(const PipelineDescription& description, const Ref* programs, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    const Ref program = programs[i];
    if (program == description.vertex_program || program == description.fragment_program ||
        program == description.geometry_program || program == description.compute_program)
      return true;
  }
  return false;
}

// Registered as the program manager's reload callback: scans every live record in dense order,
// collects those built from any reloaded program and rebuilds them in one call.
void on_programs_reloaded(const Ref* programs, u32 count)
{
  Core::Array<Ref> affected;
  for (u32 position = 0; position < Core::active_count(state.storage); ++position)
  {
    const Ref pipeline = Core::handle_at(state.storage, position);
    if (uses_any(field<PipelineDescription>(state.description_field, pipeline), programs, count))
      affected.push_back(pipeline);
  }
  if (!affected.empty())
    rebuild_pipelines(affected.data(), u32(affected.size()));
}
} // namespace

// Repeat calls return early. The storage is registered first because init_storage takes the type
// id that registration returns; all three fields are kept out of serialization.
void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Pipeline Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("Pipeline"), state.storage);

  using Core::FieldFlags::not_serialized;
  Core::ComponentStorage& storage = state.storage;
  Core::init_storage(storage, LB_NAME("Pipeline"), id, false);
  state.name_field = Core::add_field(storage, "Name", "name", Name(), not_serialized);
  state.description_field =
      Core::add_field(storage, "undefined", nullptr, PipelineDescription{}, not_serialized);
  state.pipeline_field =
      Core::add_field(storage, "undefined", nullptr, VkPipeline(VK_NULL_HANDLE), not_serialized);
  ResourcesGpuProgram::add_programs_reloaded_callback(&on_programs_reloaded);
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

// Returns the invalid handle before init or when no record is free; otherwise the record is filled
// even when the build yields no pipeline.
Ref create_pipeline(const PipelineDescription& description)
{
  if (!state.initialized)
    return Core::invalid_ref;
  const Ref record = Core::create_object(state.storage, Core::invalid_ref);
  if (!record.valid())
  {
    LB_ERROR("No pipeline record left for '%s'!", description.name.text());
    return record;
  }
  // Registered again here because the program manager forgets its callbacks when it restarts;
  // a second registration does nothing.
  ResourcesGpuProgram::add_programs_reloaded_callback(&on_programs_reloaded);
  field<Name>(state.name_field, record) = description.name;
  field<PipelineDescription>(state.description_field, record) = description;
  // May store VK_NULL_HANDLE; rebuild_pipelines replaces it once a later build succeeds.
  field<VkPipeline>(state.pipeline_field, record) = build(description);
  return record;
}

// Dead handles are skipped; each live record is rebuilt from its stored description, not from a
// new one.
void rebuild_pipelines(const Ref* pipelines, u32 count)
{
  for (u32 i = 0; i < count; ++i)
  {
    if (!is_live(pipelines[i]))
      continue;
    VkPipeline& pipeline = field<VkPipeline>(state.pipeline_field, pipelines[i]);
    const VkPipeline rebuilt = build(field<PipelineDescription>(state.description_field, pipelines[i]));
    if (!rebuilt)
      continue; // a broken edit keeps the last working pipeline on screen
    // The replaced pipeline goes to deferred destruction instead of being destroyed here, as
    // command buffers still in flight may reference it; a null one is not queued.
    if (pipeline)
      RenderSystem::enqueue_deferred_destroy(LB_NAME("VkPipeline"), pipeline);
    pipeline = rebuilt;
  }
}

// Dead handles are ignored; a record whose build failed has no pipeline to queue.
void destroy_pipeline(Ref pipeline)
{
  if (!is_live(pipeline))
    return;
  if (const VkPipeline handle = field<VkPipeline>(state.pipeline_field, pipeline))
    RenderSystem::enqueue_deferred_destroy(LB_NAME("VkPipeline"), handle);
  Core::destroy_object(state.storage, pipeline);
}

bool is_live(Ref pipeline)
{
  return state.initialized && Core::is_live(state.storage, pipeline);
}

VkPipeline get_pipeline(Ref pipeline)
{
  return is_live(pipeline) ? field<VkPipeline>(state.pipeline_field, pipeline) : VK_NULL_HANDLE;
}

// The same test build uses to choose the compute path.
bool is_compute(Ref pipeline)
{
  return is_live(pipeline) &&
         field<PipelineDescription>(state.description_field, pipeline).compute_program.valid();
}

PipelineDescription get_description(Ref pipeline)
{
  return is_live(pipeline) ? field<PipelineDescription>(state.description_field, pipeline)
                           : PipelineDescription{};
}

Ref get_layout(Ref pipeline)
{
  return is_live(pipeline) ? field<PipelineDescription>(state.description_field, pipeline).layout
                           : Core::invalid_ref;
}

// Zero before init.
u32 active_count()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}
} // namespace Lumbra::Renderer::ResourcesPipeline
