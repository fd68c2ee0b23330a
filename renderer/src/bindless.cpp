// Layouts, pools and variable-count sets of the bindless arrays, and the free-index stacks.
#include "renderer/src/bindless.h"

#include "core/log.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"

#include <algorithm>

namespace Lumbra::Renderer::Bindless
{
namespace
{
// Each array has at most one set per frame in flight; create_set caps any larger request to this.
constexpr u32 max_sets = RenderSystem::frames_in_flight;

// One bindless array: its layout, its pool and up to max_sets sets, with the sizes that create_set
// recorded.
struct Array
{
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet sets[max_sets] = {};
  u32 set_count = 0;
  u32 array_size = 0;
};

// Zero-initialised, so before create_set every handle is null and set_count is 0, which makes
// get_set return VK_NULL_HANDLE.
struct State
{
  Array arrays[set_kind_count];
} state;

// Both tables are indexed by the SetKind value, so their order must follow the enum's 0 to 3.
constexpr const char* names[set_kind_count] = {"Global Storage Buffers", "Global Samplers", "Global Images",
                                               "Global Images (Storage)"};
constexpr VkDescriptorType types[set_kind_count] = {
    VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, VK_DESCRIPTOR_TYPE_SAMPLER, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE,
    VK_DESCRIPTOR_TYPE_STORAGE_IMAGE};
} // namespace

// Resets the stack so that every index is free; for size 4, free becomes {3, 2, 1, 0} and pops
// return 0, 1, 2, 3.
void fill_index_stack(IndexStack& stack, u32 size)
{
  stack.size = size;
  stack.free.resize(size);
  stack.is_free.assign(size, 1);
  // The top of the stack is the back: pushed from the highest down so 0 is taken first.
  for (u32 i = 0; i < size; ++i)
    stack.free[i] = size - 1 - i;
}

u32 pop_index(IndexStack& stack)
{
  // Callers must check for no_index before using the result.
  if (stack.free.empty())
    return no_index;
  const u32 index = stack.free.back();
  stack.free.pop_back();
  // Marked taken so push_index can tell a genuine release from a second one.
  stack.is_free[index] = 0;
  return index;
}

void push_index(IndexStack& stack, u32 index)
{
  // Out-of-range values, no_index among them, are dropped silently.
  if (index >= stack.size)
    return;
  // A double release leaves the stack unchanged, so no index can be handed out twice.
  if (stack.is_free[index])
  {
    LB_WARNING("Bindless index %u was released twice!", index);
    return;
  }
  // The released index becomes the top and is the next one popped.
  stack.free.push_back(index);
  stack.is_free[index] = 1;
}

u32 free_index_count(const IndexStack& stack)
{
  return static_cast<u32>(stack.free.size());
}

void create_set(SetKind kind, u32 array_size, u32 set_count)
{
  const u32 k = static_cast<u32>(kind);
  Array& array = state.arrays[k];
  const VkDevice device = RenderSystem::get_device();
  // Only the set count is capped; array_size is used as given, both for the binding and for the
  // pool.
  set_count = std::min(set_count, max_sets);
  array.array_size = array_size;
  array.set_count = set_count;

  // Update-after-bind lets slots be written while sets are bound, partially bound lets unused
  // slots stay unwritten, and variable count lets each allocation choose its size up to
  // descriptorCount.
  const VkDescriptorBindingFlags binding_flags = VK_DESCRIPTOR_BINDING_UPDATE_AFTER_BIND_BIT |
                                                 VK_DESCRIPTOR_BINDING_PARTIALLY_BOUND_BIT |
                                                 VK_DESCRIPTOR_BINDING_VARIABLE_DESCRIPTOR_COUNT_BIT;
  VkDescriptorSetLayoutBindingFlagsCreateInfo flags_info{};
  flags_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_BINDING_FLAGS_CREATE_INFO;
  flags_info.bindingCount = 1;
  flags_info.pBindingFlags = &binding_flags;
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = types[k];
  binding.descriptorCount = array_size;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT | VK_SHADER_STAGE_COMPUTE_BIT;
  // Vertex programs read storage buffers too: instanced draws such as the particle cubes place
  // their vertices from records in a buffer.
  if (kind == SetKind::StorageBuffers)
    binding.stageFlags |= VK_SHADER_STAGE_VERTEX_BIT;
  VkDescriptorSetLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  layout_info.pNext = &flags_info;
  // A layout with update-after-bind bindings needs this flag, and its sets need a pool created
  // with the matching flag below.
  layout_info.flags = VK_DESCRIPTOR_SET_LAYOUT_CREATE_UPDATE_AFTER_BIND_POOL_BIT;
  layout_info.bindingCount = 1;
  layout_info.pBindings = &binding;
  // On failure the pool and sets stay null, so is_created reports false.
  if (!LB_VK_CHECK(vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &array.layout)))
    return;
  Helper::set_debug_name(VK_OBJECT_TYPE_DESCRIPTOR_SET_LAYOUT, array.layout, names[k]);

  // One pool covers all sets: with array_size 65536 and set_count 2 it holds 131072 descriptors.
  const VkDescriptorPoolSize pool_size{types[k], array_size * set_count};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.flags =
      VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT | VK_DESCRIPTOR_POOL_CREATE_UPDATE_AFTER_BIND_BIT;
  pool_info.maxSets = set_count;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &pool_size;
  if (!LB_VK_CHECK(vkCreateDescriptorPool(device, &pool_info, nullptr, &array.pool)))
    return;
  Helper::set_debug_name(VK_OBJECT_TYPE_DESCRIPTOR_POOL, array.pool, names[k]);

  // A variable-count binding allocated without its count gets zero descriptors: every set says
  // how many of the layout's descriptors it really holds.
  VkDescriptorSetLayout layouts[max_sets];
  // counts[i] is the variable descriptor count of set i; every set takes the full array_size.
  u32 counts[max_sets];
  for (u32 i = 0; i < set_count; ++i)
  {
    layouts[i] = array.layout;
    counts[i] = array_size;
  }
  VkDescriptorSetVariableDescriptorCountAllocateInfo count_info{};
  count_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_VARIABLE_DESCRIPTOR_COUNT_ALLOCATE_INFO;
  count_info.descriptorSetCount = set_count;
  count_info.pDescriptorCounts = counts;
  VkDescriptorSetAllocateInfo allocate_info{};
  allocate_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate_info.pNext = &count_info;
  allocate_info.descriptorPool = array.pool;
  allocate_info.descriptorSetCount = set_count;
  allocate_info.pSetLayouts = layouts;
  if (!LB_VK_CHECK(vkAllocateDescriptorSets(device, &allocate_info, array.sets)))
  {
    // The whole array is cleared, so a partial write from a failed allocation leaves no stale
    // handle for is_created or get_set.
    for (VkDescriptorSet& set : array.sets)
      set = VK_NULL_HANDLE;
    return;
  }
  for (u32 i = 0; i < set_count; ++i)
    Helper::set_debug_name(VK_OBJECT_TYPE_DESCRIPTOR_SET, array.sets[i], names[k]);
}

bool is_created(SetKind kind)
{
  // Only the first set is checked; a failure anywhere in create_set leaves it null.
  return state.arrays[static_cast<u32>(kind)].sets[0] != VK_NULL_HANDLE;
}

VkDescriptorSetLayout get_layout(SetKind kind)
{
  return state.arrays[static_cast<u32>(kind)].layout;
}

VkDescriptorSet get_set(SetKind kind, u32 frame)
{
  const Array& array = state.arrays[static_cast<u32>(kind)];
  if (array.set_count == 0)
    return VK_NULL_HANDLE;
  // Frames past the last set are clamped: an array with one set (the samplers) returns sets[0] for
  // frame 1 as well.
  return array.sets[std::min(frame, array.set_count - 1)];
}

FrameSets get_frame_sets(u32 frame)
{
  FrameSets sets{};
  // The result follows pipeline_set_order, not the SetKind values: sets[0] is the Images set.
  for (u32 i = 0; i < set_kind_count; ++i)
    sets.sets[i] = get_set(pipeline_set_order[i], frame);
  return sets;
}

void bind_frame_sets(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point, VkPipelineLayout layout,
                     const FrameSets& sets)
{
  // firstSet 1 places the four sets at 1 to 4 and leaves set 0 to the pipeline; no dynamic offsets
  // are used.
  vkCmdBindDescriptorSets(command_buffer, bind_point, layout, 1, set_kind_count, sets.sets, 0, nullptr);
}

u32 get_array_size(SetKind kind)
{
  return state.arrays[static_cast<u32>(kind)].array_size;
}

const char* set_name(SetKind kind)
{
  return names[static_cast<u32>(kind)];
}
} // namespace Lumbra::Renderer::Bindless
