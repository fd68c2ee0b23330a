// The framebuffer manager (resource type "Framebuffer"): one Vulkan framebuffer per record over a
// render pass, its attachment views and extent. Passes that draw to the swapchain hold one per
// swapchain image ("Backbuffer%u") and use the one of the acquired image.
#pragma once
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <glm/glm.hpp>
#include <vulkan/vulkan.h>

namespace Lumbra::Renderer::ResourcesFramebuffer
{
// Logs "Initializing Framebuffer Manager..." and registers the type "Framebuffer".
void init();
bool is_initialized();

// Creates the record and its VkFramebuffer with one view per attachment of `render_pass`.
// Invalid handle (logged) when the view count does not match, a view is null, the extent is
// zero, or Vulkan fails.
Core::Ref create_framebuffer(Core::Name name, Core::Ref render_pass, const VkImageView* views, u32 count,
                             glm::uvec2 extent);
// Hands the VkFramebuffer to deferred destruction and removes the record.
void destroy_framebuffer(Core::Ref framebuffer);

bool is_live(Core::Ref framebuffer);
VkFramebuffer get_framebuffer(Core::Ref framebuffer);
glm::uvec2 get_extent(Core::Ref framebuffer);
Core::Ref get_render_pass(Core::Ref framebuffer);
// Begins the framebuffer's render pass over its whole extent with inline contents and no clear
// values, and sets the viewport and scissor to that extent.
void begin_render_pass(VkCommandBuffer command_buffer, Core::Ref framebuffer);
u32 active_count();
} // namespace Lumbra::Renderer::ResourcesFramebuffer
