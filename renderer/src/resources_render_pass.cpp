// Render pass records and their Vulkan render passes.
#include "renderer/src/resources_render_pass.h"

#include "core/component_storage.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "renderer/src/formats.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer_config.h"

#include <array>

namespace Lumbra::Renderer::ResourcesRenderPass
{
namespace
{
using Core::Name;
using Core::Ref;
using Formats = std::array<VkFormat, max_attachments>;
using Operations = std::array<u8, max_attachments>;

// One record per render pass lives in `storage`. The `*_field` members are the column indices that
// `init` gets back from `add_field`, so they mean nothing until `init` has run.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 count_field = 0;
  u32 formats_field = 0;
  u32 operations_field = 0;
  u32 render_pass_field = 0;
} state;

// Typed access to one column of a record. T must be the type that column was added with in `init`,
// for example Formats for `formats_field`.
template <typename T> T& field(u32 index, Ref render_pass)
{
  return Core::field_at<T>(state.storage, index, render_pass);
}

// Clear takes priority over load_dont_care when both bits are set. With neither bit, as in
// operation 0, the attachment keeps its previous contents. For example, clear|load_dont_care gives
// CLEAR.
VkAttachmentLoadOp load_op(u8 operation)
{
  if (operation & OutputOperation::clear)
    return VK_ATTACHMENT_LOAD_OP_CLEAR;
  if (operation & OutputOperation::load_dont_care)
    return VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  return VK_ATTACHMENT_LOAD_OP_LOAD;
}
} // namespace

void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Render Pass Manager...");
  // The id handed out by the registry is passed into `init_storage`, so registration has to come
  // first.
  const u8 id = Core::register_resource_storage(LB_NAME("RenderPass"), state.storage);

  using Core::FieldFlags::not_serialized;
  Core::ComponentStorage& storage = state.storage;
  Core::init_storage(storage, LB_NAME("RenderPass"), id, false);
  state.name_field = Core::add_field(storage, "Name", "name", Name(), not_serialized);
  // Holds how many entries of the formats and operations arrays are in use; entries past it keep
  // their defaults.
  state.count_field = Core::add_field(storage, "undefined", nullptr, u32(0), not_serialized);
  state.formats_field = Core::add_field(storage, "undefined", nullptr, Formats{}, not_serialized);
  state.operations_field = Core::add_field(storage, "undefined", nullptr, Operations{}, not_serialized);
  state.render_pass_field =
      Core::add_field(storage, "undefined", nullptr, VkRenderPass(VK_NULL_HANDLE), not_serialized);
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

Ref create_render_pass(Name name, const RenderPassAttachment* attachments, u32 count)
{
  if (!state.initialized)
    return Core::invalid_ref;
  // Checked before anything is written, because the description arrays below are fixed at
  // max_attachments entries.
  if (count > max_attachments)
  {
    LB_WARNING("Render pass '%s' has %u attachments; at most %u are allowed.", name.text(), count,
               max_attachments);
    return Core::invalid_ref;
  }
  VkAttachmentDescription descriptions[max_attachments]{};
  VkAttachmentReference colour[max_attachments]{};
  VkAttachmentReference depth{};
  u32 colour_count = 0;
  bool has_depth = false;
  // Every attachment keeps its index i in `descriptions`. Colour attachments get references in
  // input order. Only the first depth-format attachment becomes the subpass depth attachment; any
  // later depth attachments are still described but never referenced.
  for (u32 i = 0; i < count; ++i)
  {
    const bool depth_format = is_depth(attachments[i].format);
    const VkImageLayout layout = depth_format ? VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL
                                              : VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    VkAttachmentDescription& description = descriptions[i];
    description.format = attachments[i].format;
    description.samples = VK_SAMPLE_COUNT_1_BIT;
    description.loadOp = load_op(attachments[i].operation);
    description.storeOp = (attachments[i].operation & OutputOperation::store_dont_care)
                              ? VK_ATTACHMENT_STORE_OP_DONT_CARE
                              : VK_ATTACHMENT_STORE_OP_STORE;
    // The stencil is cleared with the depth so a cleared depth-stencil image starts defined.
    description.stencilLoadOp =
        has_stencil(attachments[i].format) ? description.loadOp : VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    description.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    // Initial and final layouts are equal, so the render pass itself never changes an attachment's
    // layout.
    description.initialLayout = layout;
    description.finalLayout = layout;
    if (!depth_format)
    {
      // With max_attachments at 9, eight colour attachments plus one depth attachment fit. A ninth
      // colour attachment is refused here.
      if (colour_count == 8)
      {
        LB_WARNING("Render pass '%s' has more than 8 colour attachments.", name.text());
        return Core::invalid_ref;
      }
      colour[colour_count++] = {i, layout};
    }
    else if (!has_depth)
    {
      depth = {i, layout};
      has_depth = true;
    }
  }
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = colour_count;
  subpass.pColorAttachments = colour;
  // `depth` and `colour` are locals; they only need to outlive the `vkCreateRenderPass` call that
  // reads them.
  subpass.pDepthStencilAttachment = has_depth ? &depth : nullptr;
  VkRenderPassCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  info.attachmentCount = count;
  info.pAttachments = descriptions;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  VkRenderPass render_pass = VK_NULL_HANDLE;
  if (!LB_VK_CHECK(vkCreateRenderPass(RenderSystem::get_device(), &info, nullptr, &render_pass)))
    return Core::invalid_ref;
  Helper::set_debug_name(VK_OBJECT_TYPE_RENDER_PASS, render_pass, name.text());

  // The record is made after the Vulkan object. If it cannot be made, the new render pass was
  // never handed out, so it is destroyed right away instead of through deferred destruction.
  const Ref record = Core::create_object(state.storage, Core::invalid_ref);
  if (!record.valid())
  {
    LB_ERROR("No render pass record left for '%s'!", name.text());
    vkDestroyRenderPass(RenderSystem::get_device(), render_pass, nullptr);
    return record;
  }
  field<Name>(state.name_field, record) = name;
  field<u32>(state.count_field, record) = count;
  Formats& formats = field<Formats>(state.formats_field, record);
  Operations& operations = field<Operations>(state.operations_field, record);
  // Only the first `count` entries are copied; the rest stay at the defaults from `add_field`.
  for (u32 i = 0; i < count; ++i)
  {
    formats[i] = attachments[i].format;
    operations[i] = attachments[i].operation;
  }
  field<VkRenderPass>(state.render_pass_field, record) = render_pass;
  return record;
}

void destroy_render_pass(Ref render_pass)
{
  if (!is_live(render_pass))
    return;
  // The VkRenderPass goes to the render system's deferred destruction instead of being destroyed
  // here. The record is removed at once, so the getters return null or 0 straight after this call.
  RenderSystem::enqueue_deferred_destroy(LB_NAME("VkRenderPass"),
                                         field<VkRenderPass>(state.render_pass_field, render_pass));
  Core::destroy_object(state.storage, render_pass);
}

bool is_live(Ref render_pass)
{
  return state.initialized && Core::is_live(state.storage, render_pass);
}

VkRenderPass get_render_pass(Ref render_pass)
{
  return is_live(render_pass) ? field<VkRenderPass>(state.render_pass_field, render_pass) : VK_NULL_HANDLE;
}

u32 get_attachment_count(Ref render_pass)
{
  return is_live(render_pass) ? field<u32>(state.count_field, render_pass) : 0;
}

RenderPassAttachment get_attachment(Ref render_pass, u32 index)
{
  // A dead record reports 0 attachments, so it also ends up here and returns {VK_FORMAT_UNDEFINED,
  // 0}.
  if (index >= get_attachment_count(render_pass))
    return {};
  return {field<Formats>(state.formats_field, render_pass)[index],
          field<Operations>(state.operations_field, render_pass)[index]};
}

u32 get_colour_attachment_count(Ref render_pass)
{
  u32 colour = 0;
  // Counted from the stored formats, not from the subpass. Depth formats that were not chosen as
  // the depth attachment still count as non-colour.
  for (u32 i = 0; i < get_attachment_count(render_pass); ++i)
    colour += is_depth(get_attachment(render_pass, i).format) ? 0 : 1;
  return colour;
}

bool has_depth_attachment(Ref render_pass)
{
  // True when any stored attachment has a depth format. For example, colour, colour, depth gives 2
  // != 3, which is true.
  return get_colour_attachment_count(render_pass) != get_attachment_count(render_pass);
}

Name get_name(Ref render_pass)
{
  return is_live(render_pass) ? field<Name>(state.name_field, render_pass) : Name();
}

u32 active_count()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}
} // namespace Lumbra::Renderer::ResourcesRenderPass
