// The render pass manager (resource type "RenderPass"): one Vulkan render pass per record, built
// from the outputs of a pass: one attachment per output, colour outputs as colour attachments in
// order and the first depth output as the depth attachment of the single subpass. Attachments
// stay in their attachment layout; layout changes around passes are explicit barrier steps.
#pragma once
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer
{
struct RenderPassAttachment
{
  VkFormat format = VK_FORMAT_UNDEFINED;
  u8 operation = 0; // OutputOperation bits; 0 loads and stores
};
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::ResourcesRenderPass
{
constexpr u32 max_attachments = 9;

// Logs "Initializing Render Pass Manager..." and registers the type "RenderPass".
void init();
bool is_initialized();

// Creates the record and its VkRenderPass. Returns the invalid handle (logged) for more than
// max_attachments attachments, more than eight colour attachments, or a Vulkan failure.
Core::Ref create_render_pass(Core::Name name, const RenderPassAttachment* attachments, u32 count);
// Hands the VkRenderPass to deferred destruction and removes the record.
void destroy_render_pass(Core::Ref render_pass);

bool is_live(Core::Ref render_pass);
VkRenderPass get_render_pass(Core::Ref render_pass);
u32 get_attachment_count(Core::Ref render_pass);
RenderPassAttachment get_attachment(Core::Ref render_pass, u32 index);
u32 get_colour_attachment_count(Core::Ref render_pass);
bool has_depth_attachment(Core::Ref render_pass);
Core::Name get_name(Core::Ref render_pass);
u32 active_count();
} // namespace Lumbra::Renderer::ResourcesRenderPass
