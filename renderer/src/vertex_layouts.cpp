// The fixed vertex layouts. They never change at run time, so they are built once and handed out
// by pointer; pipelines keep only the name.
#include "renderer/src/vertex_layouts.h"

#include "core/log.h"
#include "core/memory.h"
#include "core/resource_registry.h"

namespace Lumbra::Renderer::VertexLayouts
{
namespace
{
using Core::Name;

struct State
{
  bool initialized = false;
  u8 type_id = 0;
  Core::Array<VertexLayout> layouts;
} state;

void add_attribute(VertexLayout& layout, u32 location, VkFormat format, u32 offset)
{
  // Each call fills the next free slot and raises attribute_count, with binding 0 for every
  // attribute since each layout here has one binding; three calls per layout stay under
  // max_attributes (8).
  layout.attributes[layout.attribute_count++] = {location, 0, format, offset};
}

void build_layouts()
{
  // Clearing first lets this run again, as find's lazy build followed by init does, and still
  // leave exactly four layouts rather than eight.
  state.layouts.clear();
  // "None" keeps zero bindings and zero attributes, so fill_input_state gives it null description
  // pointers.
  VertexLayout none;
  none.name = LB_NAME("None");
  state.layouts.push_back(none);

  VertexLayout mesh;
  mesh.name = LB_NAME("Mesh");
  mesh.binding_count = 1;
  // Stride 32 is position (12 bytes at 0), normal (12 at 12) and uv (8 at 24).
  mesh.bindings[0] = {0, 32, VK_VERTEX_INPUT_RATE_VERTEX};
  add_attribute(mesh, 0, VK_FORMAT_R32G32B32_SFLOAT, 0);
  add_attribute(mesh, 1, VK_FORMAT_R32G32B32_SFLOAT, 12);
  add_attribute(mesh, 2, VK_FORMAT_R32G32_SFLOAT, 24);
  state.layouts.push_back(mesh);

  VertexLayout debug;
  debug.name = LB_NAME("DebugVertex");
  debug.binding_count = 1;
  // Stride 20 is position (12 at 0), packed colour (4 at 12) and a 32-bit word (4 at 16).
  debug.bindings[0] = {0, 20, VK_VERTEX_INPUT_RATE_VERTEX};
  add_attribute(debug, 0, VK_FORMAT_R32G32B32_SFLOAT, 0);
  add_attribute(debug, 1, VK_FORMAT_R8G8B8A8_UNORM, 12);
  add_attribute(debug, 2, VK_FORMAT_R32_UINT, 16);
  state.layouts.push_back(debug);

  VertexLayout imgui;
  imgui.name = LB_NAME("ImGuiVertex");
  imgui.binding_count = 1;
  // Stride 20 is position (8 at 0), uv (8 at 8) and packed colour (4 at 16).
  imgui.bindings[0] = {0, 20, VK_VERTEX_INPUT_RATE_VERTEX};
  add_attribute(imgui, 0, VK_FORMAT_R32G32_SFLOAT, 0);
  add_attribute(imgui, 1, VK_FORMAT_R32G32_SFLOAT, 8);
  add_attribute(imgui, 2, VK_FORMAT_R8G8B8A8_UNORM, 16);
  state.layouts.push_back(imgui);
}

u32 count_active()
{
  return u32(state.layouts.size());
}
u8 no_flags(Core::Ref)
{
  return 0;
}
u8 type_id()
{
  return state.type_id;
}
} // namespace

void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Vertex Layout Manager...");
  Core::ResourceTypeOperations operations;
  operations.get_num_active = &count_active;
  // The list never grows after building, so capacity is reported as the active count.
  operations.get_capacity = &count_active;
  operations.get_flags = &no_flags;
  operations.get_type_id = &type_id;
  // The registry's id is stored before the layouts exist; type_id() returns 0 until then.
  state.type_id = Core::register_resource_type(LB_NAME("VertexLayout"), operations);
  build_layouts();
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

const VertexLayout* find(Name name)
{
  // This lazy build does not register the resource type or set initialized.
  if (state.layouts.empty())
    build_layouts(); // pipelines may be built by tools that never started the manager
  if (!name.valid())
    name = LB_NAME("None");
  // Linear scan over the four entries; the returned pointer points into state.layouts and refers
  // to the entry built by the latest build_layouts.
  for (const VertexLayout& layout : state.layouts)
    if (layout.name == name)
      return &layout;
  return nullptr;
}

bool fill_input_state(Name name, VkPipelineVertexInputStateCreateInfo& info)
{
  // Resetting first means a false return leaves zero counts and null pointers, which is no vertex
  // input.
  info = {};
  info.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  const VertexLayout* layout = find(name);
  if (!layout)
    return false;
  info.vertexBindingDescriptionCount = layout->binding_count;
  info.pVertexBindingDescriptions = layout->binding_count ? layout->bindings : nullptr;
  info.vertexAttributeDescriptionCount = layout->attribute_count;
  info.pVertexAttributeDescriptions = layout->attribute_count ? layout->attributes : nullptr;
  return true;
}

u32 active_count()
{
  return count_active();
}
} // namespace Lumbra::Renderer::VertexLayouts
