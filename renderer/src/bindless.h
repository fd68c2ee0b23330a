// The bindless descriptor arrays every pipeline shares: "Global Storage Buffers", "Global
// Samplers", "Global Images" and "Global Images (Storage)" (their layouts, pools and sets), and
// the stacks of free array indices that buffers and images take their slot from.
#pragma once
#include "core/memory.h"
#include "core/types.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer::Bindless
{
enum class SetKind : u8
{
  StorageBuffers = 0, // "Global Storage Buffers", one set per frame in flight
  Samplers = 1,       // "Global Samplers", one set
  Images = 2,         // "Global Images", one set per frame in flight
  StorageImages = 3,  // "Global Images (Storage)", one set per frame in flight
};
constexpr u32 set_kind_count = 4;

// Array size of the buffer and image sets, and the size of each index stack.
constexpr u32 max_resources = 65536;
constexpr u32 no_index = 0xFFFFFFFFu;

// A stack of free indices 0 .. size-1; the lowest index is taken first, and a released index is
// the next one taken.
struct IndexStack
{
  Core::Array<u32> free;
  Core::Array<u8> is_free; // per index, so a double release is caught without a search
  u32 size = 0;
};
void fill_index_stack(IndexStack& stack, u32 size);
// no_index when the stack is empty.
u32 pop_index(IndexStack& stack);
// Indices outside the stack's range and indices already free are ignored (and warned).
void push_index(IndexStack& stack, u32 index);
u32 free_index_count(const IndexStack& stack);

// Creates the layout, pool and sets of one array. The pool holds `array_size` descriptors per
// set; each set is allocated with its variable descriptor count of `array_size`. Failures are
// reported through the Vulkan result check and leave null handles.
void create_set(SetKind kind, u32 array_size, u32 set_count);
bool is_created(SetKind kind);
VkDescriptorSetLayout get_layout(SetKind kind);
// The set of a frame in flight; the sampler set has one set for both frames.
VkDescriptorSet get_set(SetKind kind, u32 frame);

// Every pipeline layout takes the arrays as sets 1 to 4, in this order, after its own set 0.
constexpr SetKind pipeline_set_order[set_kind_count] = {SetKind::Images, SetKind::StorageImages,
                                                        SetKind::StorageBuffers, SetKind::Samplers};
// A frame's sets in pipeline_set_order.
struct FrameSets
{
  VkDescriptorSet sets[set_kind_count];
};
FrameSets get_frame_sets(u32 frame);
// Binds a frame's sets as sets 1 to 4 of `layout`.
void bind_frame_sets(VkCommandBuffer command_buffer, VkPipelineBindPoint bind_point, VkPipelineLayout layout,
                     const FrameSets& sets);
u32 get_array_size(SetKind kind);
const char* set_name(SetKind kind);
} // namespace Lumbra::Renderer::Bindless
