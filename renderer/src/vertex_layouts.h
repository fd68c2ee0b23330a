// The vertex layout manager (resource type "VertexLayout"): the fixed vertex input layouts
// pipelines are built with, looked up by name. "None" has no vertex input (programs pull their
// vertices from buffers or compute them), "Mesh" is position, normal and uv, "DebugVertex" is
// position, packed colour and a mode word, "ImGuiVertex" the user interface's 20-byte vertex
// (position, uv, packed colour).
#pragma once
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer
{
struct VertexLayout
{
  static constexpr u32 max_bindings = 2;
  static constexpr u32 max_attributes = 8;
  Core::Name name;
  u32 binding_count = 0;
  VkVertexInputBindingDescription bindings[max_bindings] = {};
  u32 attribute_count = 0;
  VkVertexInputAttributeDescription attributes[max_attributes] = {};
};
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::VertexLayouts
{
// Logs "Initializing Vertex Layout Manager...", registers "VertexLayout" and builds the layouts.
void init();
bool is_initialized();

// The layout of that name; an empty name means "None". Null for unknown names.
const VertexLayout* find(Core::Name name);
// Fills `info` (which then points into the layout) for the layout of that name; unknown names
// give no vertex input, like "None". False for unknown names.
bool fill_input_state(Core::Name name, VkPipelineVertexInputStateCreateInfo& info);
u32 active_count();
} // namespace Lumbra::Renderer::VertexLayouts
