// The pipeline layout manager (resource type "PipelineLayout"): the set-0 bindings of a group of
// programs with their descriptor set layout and a descriptor pool for the passes' set-0 sets,
// followed by the four bindless sets every pipeline shares ("Global Images", "Global Images
// (Storage)", "Global Storage Buffers", "Global Samplers" as sets 1 to 4). Layouts with the same
// set-0 bindings are one record, kept for the process lifetime, so reloading a configuration
// never waits on the device to release them.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/resources_gpu_program.h"

#include <vulkan/vulkan.h>

namespace Lumbra::Renderer::ResourcesPipelineLayout
{
// Set-0 sets one layout's pool can hold at once (passes take one per frame in flight; replaced
// passes keep theirs until the frames using them are done).
constexpr u32 sets_per_pool = 64;
constexpr u32 max_set0_bindings = 64;

// Logs "Initializing Pipeline Layout Manager..." and registers the type "PipelineLayout".
void init();
bool is_initialized();

// The layout for these set-0 bindings (one per entry, with its descriptor type, count and
// stages): an existing record with the same bindings, or a new one. Invalid handle (logged) when
// the bindings repeat a binding number, exceed max_set0_bindings, or Vulkan fails.
Core::Ref create_pipeline_layout(Core::Name name, const ReflectedResource* bindings, u32 count);

// Allocates one set-0 set from the layout's pool (VK_NULL_HANDLE, logged, when the pool is
// exhausted or the layout has no set-0 bindings).
VkDescriptorSet allocate_set0(Core::Ref layout);
// Allocates `count` set-0 sets (one per frame in flight) whose uniform buffer at `binding` is the
// slice `index * stride` of `buffer`, `range` bytes long. False when the pool runs out (logged).
bool allocate_uniform_sets(Core::Ref layout, u32 binding, VkBuffer buffer, VkDeviceSize stride,
                           VkDeviceSize range, VkDescriptorSet* sets, u32 count);
// Returns a set through deferred destruction.
void free_set0(Core::Ref layout, VkDescriptorSet set);

bool is_live(Core::Ref layout);
VkPipelineLayout get_pipeline_layout(Core::Ref layout);
VkDescriptorSetLayout get_set0_layout(Core::Ref layout);
const Core::Array<ReflectedResource>* get_bindings(Core::Ref layout);
u32 active_count();
} // namespace Lumbra::Renderer::ResourcesPipelineLayout
