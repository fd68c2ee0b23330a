// Framebuffer records and their Vulkan framebuffers.
#include "renderer/src/resources_framebuffer.h"

#include "core/component_storage.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_render_pass.h"

namespace Lumbra::Renderer::ResourcesFramebuffer
{
namespace
{
using Core::Name;
using Core::Ref;

struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 render_pass_field = 0;
  u32 extent_field = 0;
  u32 framebuffer_field = 0;
} state;

template <typename T> T& field(u32 index, Ref framebuffer)
{
  return Core::field_at<T>(state.storage, index, framebuffer);
}

} // namespace

void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Framebuffer Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("Framebuffer"), state.storage);

  using Core::FieldFlags::not_serialized;
  Core::ComponentStorage& storage = state.storage;
  Core::init_storage(storage, LB_NAME("Framebuffer"), id, false);
  state.name_field = Core::add_field(storage, "Name", "name", Name(), not_serialized);
  state.render_pass_field = Core::add_field(storage, "undefined", nullptr, Core::invalid_ref, not_serialized);
  state.extent_field = Core::add_field(storage, "undefined", nullptr, glm::uvec2(0), not_serialized);
  state.framebuffer_field =
      Core::add_field(storage, "undefined", nullptr, VkFramebuffer(VK_NULL_HANDLE), not_serialized);
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

Ref create_framebuffer(Name name, Ref render_pass, const VkImageView* views, u32 count, glm::uvec2 extent)
{
  if (!state.initialized)
    return Core::invalid_ref;
  if (!ResourcesRenderPass::is_live(render_pass) ||
      count != ResourcesRenderPass::get_attachment_count(render_pass))
  {
    LB_WARNING("Framebuffer '%s' does not match its render pass.", name.text());
    return Core::invalid_ref;
  }
  for (u32 i = 0; i < count; ++i)
  {
    if (!views[i])
    {
      LB_WARNING("Framebuffer '%s' misses the view of attachment %u.", name.text(), i);
      return Core::invalid_ref;
    }
  }
  if (extent.x == 0 || extent.y == 0)
  {
    LB_WARNING("Framebuffer '%s' has a zero extent.", name.text());
    return Core::invalid_ref;
  }
  VkFramebufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  info.renderPass = ResourcesRenderPass::get_render_pass(render_pass);
  info.attachmentCount = count;
  info.pAttachments = views;
  info.width = extent.x;
  info.height = extent.y;
  info.layers = 1;
  VkFramebuffer framebuffer = VK_NULL_HANDLE;
  if (!LB_VK_CHECK(vkCreateFramebuffer(RenderSystem::get_device(), &info, nullptr, &framebuffer)))
    return Core::invalid_ref;
  Helper::set_debug_name(VK_OBJECT_TYPE_FRAMEBUFFER, framebuffer, name.text());

  const Ref record = Core::create_object(state.storage, Core::invalid_ref);
  if (!record.valid())
  {
    LB_ERROR("No framebuffer record left for '%s'!", name.text());
    vkDestroyFramebuffer(RenderSystem::get_device(), framebuffer, nullptr);
    return record;
  }
  field<Name>(state.name_field, record) = name;
  field<Ref>(state.render_pass_field, record) = render_pass;
  field<glm::uvec2>(state.extent_field, record) = extent;
  field<VkFramebuffer>(state.framebuffer_field, record) = framebuffer;
  return record;
}

void destroy_framebuffer(Ref framebuffer)
{
  if (!is_live(framebuffer))
    return;
  RenderSystem::enqueue_deferred_destroy(LB_NAME("VkFramebuffer"),
                                         field<VkFramebuffer>(state.framebuffer_field, framebuffer));
  Core::destroy_object(state.storage, framebuffer);
}

bool is_live(Ref framebuffer)
{
  return state.initialized && Core::is_live(state.storage, framebuffer);
}

VkFramebuffer get_framebuffer(Ref framebuffer)
{
  return is_live(framebuffer) ? field<VkFramebuffer>(state.framebuffer_field, framebuffer) : VK_NULL_HANDLE;
}

glm::uvec2 get_extent(Ref framebuffer)
{
  return is_live(framebuffer) ? field<glm::uvec2>(state.extent_field, framebuffer) : glm::uvec2(0);
}

Ref get_render_pass(Ref framebuffer)
{
  return is_live(framebuffer) ? field<Ref>(state.render_pass_field, framebuffer) : Core::invalid_ref;
}

void begin_render_pass(VkCommandBuffer command_buffer, Ref framebuffer)
{
  const glm::uvec2 extent = get_extent(framebuffer);
  VkRenderPassBeginInfo begin{};
  begin.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  begin.renderPass = ResourcesRenderPass::get_render_pass(get_render_pass(framebuffer));
  begin.framebuffer = get_framebuffer(framebuffer);
  begin.renderArea.extent = {extent.x, extent.y};
  vkCmdBeginRenderPass(command_buffer, &begin, VK_SUBPASS_CONTENTS_INLINE);
  const VkViewport viewport{0.0f, 0.0f, float(extent.x), float(extent.y), 0.0f, 1.0f};
  const VkRect2D scissor{{0, 0}, {extent.x, extent.y}};
  vkCmdSetViewport(command_buffer, 0, 1, &viewport);
  vkCmdSetScissor(command_buffer, 0, 1, &scissor);
}

u32 active_count()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}
} // namespace Lumbra::Renderer::ResourcesFramebuffer
