// Pipeline layout records: set-0 layouts, descriptor pools and the layouts over the bindless sets.
#include "renderer/src/resources_pipeline_layout.h"

#include "core/component_storage.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "renderer/src/bindless.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"

namespace Lumbra::Renderer::ResourcesPipelineLayout
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// Storage field indices plus `bindings`, the side table holding each record's reflected set-0
// list; a record keeps only its index into that table.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 bindings_field = 0; // index into `bindings`
  u32 set0_layout_field = 0;
  u32 layout_field = 0;
  u32 pool_field = 0;
  Array<Array<ReflectedResource>> bindings; // records are never destroyed, so indices stay
} state;

template <typename T> T& field(u32 index, Ref layout)
{
  return Core::field_at<T>(state.storage, index, layout);
}

// Order-sensitive: equal only when the counts match and each position agrees in binding,
// descriptor type, count and stage flags, so the same bindings listed in another order count as
// different.
bool same_bindings(const Array<ReflectedResource>& known, const ReflectedResource* bindings, u32 count)
{
  if (known.size() != count)
    return false;
  for (u32 i = 0; i < count; ++i)
  {
    const ReflectedResource& a = known[i];
    const ReflectedResource& b = bindings[i];
    if (a.binding != b.binding || a.descriptor_type != b.descriptor_type || a.count != b.count ||
        a.stage_flags != b.stage_flags)
      return false;
  }
  return true;
}
} // namespace

// Repeat calls return early; the storage is registered before init_storage, and none of the five
// fields is serialized.
void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Pipeline Layout Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("PipelineLayout"), state.storage);

  using Core::FieldFlags::not_serialized;
  Core::ComponentStorage& storage = state.storage;
  Core::init_storage(storage, LB_NAME("PipelineLayout"), id, false);
  state.name_field = Core::add_field(storage, "Name", "name", Name(), not_serialized);
  state.bindings_field = Core::add_field(storage, "undefined", nullptr, u32(0), not_serialized);
  state.set0_layout_field =
      Core::add_field(storage, "undefined", nullptr, VkDescriptorSetLayout(VK_NULL_HANDLE), not_serialized);
  state.layout_field =
      Core::add_field(storage, "undefined", nullptr, VkPipelineLayout(VK_NULL_HANDLE), not_serialized);
  state.pool_field =
      Core::add_field(storage, "undefined", nullptr, VkDescriptorPool(VK_NULL_HANDLE), not_serialized);
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

// Rejects too many bindings and repeated binding numbers, returns an existing record whose list
// matches before creating anything, and otherwise builds the set-0 layout, the pipeline layout and
// a pool.
Ref create_pipeline_layout(Name name, const ReflectedResource* bindings, u32 count)
{
  if (!state.initialized)
    return Core::invalid_ref;
  if (count > max_set0_bindings)
  {
    LB_WARNING("Pipeline layout '%s' has %u set-0 bindings; at most %u are allowed.", name.text(), count,
               max_set0_bindings);
    return Core::invalid_ref;
  }
  for (u32 i = 0; i < count; ++i)
  {
    // Pairwise check: n bindings take n(n-1)/2 comparisons, which stays small under
    // max_set0_bindings.
    for (u32 j = i + 1; j < count; ++j)
    {
      if (bindings[i].binding == bindings[j].binding)
      {
        LB_WARNING("Pipeline layout '%s' declares set-0 binding %u twice.", name.text(), bindings[i].binding);
        return Core::invalid_ref;
      }
    }
  }
  // Callers with identical reflected bindings share one record; the name passed is not compared,
  // so the first caller's name is the one kept.
  for (u32 position = 0; position < Core::active_count(state.storage); ++position)
  {
    const Ref known = Core::handle_at(state.storage, position);
    if (same_bindings(state.bindings[field<u32>(state.bindings_field, known)], bindings, count))
      return known;
  }

  const VkDevice device = RenderSystem::get_device();
  VkDescriptorSetLayoutBinding layout_bindings[max_set0_bindings]{};
  VkDescriptorPoolSize sizes[max_set0_bindings]{};
  for (u32 i = 0; i < count; ++i)
  {
    // A reflected count of 0 is taken as one descriptor; the pool reserves that count for each of
    // sets_per_pool sets, so a count of 4 reserves 4 × sets_per_pool descriptors of that type.
    const u32 descriptor_count = bindings[i].count ? bindings[i].count : 1;
    layout_bindings[i].binding = bindings[i].binding;
    layout_bindings[i].descriptorType = bindings[i].descriptor_type;
    layout_bindings[i].descriptorCount = descriptor_count;
    layout_bindings[i].stageFlags = bindings[i].stage_flags;
    sizes[i].type = bindings[i].descriptor_type;
    sizes[i].descriptorCount = descriptor_count * sets_per_pool;
  }
  VkDescriptorSetLayoutCreateInfo set_info{};
  set_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  set_info.bindingCount = count;
  set_info.pBindings = layout_bindings;
  VkDescriptorSetLayout set0 = VK_NULL_HANDLE;
  if (!LB_VK_CHECK(vkCreateDescriptorSetLayout(device, &set_info, nullptr, &set0)))
    return Core::invalid_ref;

  // Set 0 is the layout's own set; the bindless set layouts follow as sets 1 onward in
  // pipeline_set_order, so shader set numbers follow that order.
  VkDescriptorSetLayout sets[1 + Bindless::set_kind_count] = {set0};
  for (u32 i = 0; i < Bindless::set_kind_count; ++i)
    sets[1 + i] = Bindless::get_layout(Bindless::pipeline_set_order[i]);
  VkPipelineLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  layout_info.setLayoutCount = 1 + Bindless::set_kind_count;
  layout_info.pSetLayouts = sets;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  // On failure the set-0 layout just created is destroyed before returning.
  if (!LB_VK_CHECK(vkCreatePipelineLayout(device, &layout_info, nullptr, &layout)))
  {
    vkDestroyDescriptorSetLayout(device, set0, nullptr);
    return Core::invalid_ref;
  }
  Helper::set_debug_name(VK_OBJECT_TYPE_PIPELINE_LAYOUT, layout, name.text());

  VkDescriptorPool pool = VK_NULL_HANDLE;
  // With no set-0 bindings no pool is made, and allocate_set0 then returns null for this layout.
  if (count > 0)
  {
    VkDescriptorPoolCreateInfo pool_info{};
    pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
    // Allows sets to be freed back to this pool one at a time.
    pool_info.flags = VK_DESCRIPTOR_POOL_CREATE_FREE_DESCRIPTOR_SET_BIT;
    pool_info.maxSets = sets_per_pool;
    pool_info.poolSizeCount = count;
    pool_info.pPoolSizes = sizes;
    LB_VK_CHECK(vkCreateDescriptorPool(device, &pool_info, nullptr, &pool));
  }

  const Ref record = Core::create_object(state.storage, Core::invalid_ref);
  if (!record.valid())
  {
    LB_ERROR("No pipeline layout record left for '%s'!", name.text());
    return record;
  }
  field<Name>(state.name_field, record) = name;
  // The index is the table's size before the list is appended on the next line.
  field<u32>(state.bindings_field, record) = u32(state.bindings.size());
  state.bindings.emplace_back(bindings, bindings + count);
  field<VkDescriptorSetLayout>(state.set0_layout_field, record) = set0;
  field<VkPipelineLayout>(state.layout_field, record) = layout;
  field<VkDescriptorPool>(state.pool_field, record) = pool;
  return record;
}

// Null for a dead layout, a layout without a pool, or a failed allocation, which is logged as
// exhaustion.
VkDescriptorSet allocate_set0(Ref layout)
{
  if (!is_live(layout))
    return VK_NULL_HANDLE;
  const VkDescriptorPool pool = field<VkDescriptorPool>(state.pool_field, layout);
  if (!pool)
    return VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout = field<VkDescriptorSetLayout>(state.set0_layout_field, layout);
  VkDescriptorSetAllocateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  info.descriptorPool = pool;
  info.descriptorSetCount = 1;
  info.pSetLayouts = &set_layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  const VkResult result = vkAllocateDescriptorSets(RenderSystem::get_device(), &info, &set);
  if (result != VK_SUCCESS)
  {
    LB_WARNING("The set-0 pool of pipeline layout '%s' is exhausted.",
               field<Name>(state.name_field, layout).text());
    return VK_NULL_HANDLE;
  }
  return set;
}

// Allocates `count` sets, pointing set i at buffer offset i × stride with the given range: a
// stride of 256 gives offset 512 for set 2. Stops at the first failed allocation and returns
// false; sets allocated before it stay allocated.
bool allocate_uniform_sets(Ref layout, u32 binding, VkBuffer buffer, VkDeviceSize stride, VkDeviceSize range,
                           VkDescriptorSet* sets, u32 count)
{
  for (u32 index = 0; index < count; ++index)
  {
    sets[index] = allocate_set0(layout);
    if (!sets[index])
      return false;
    const VkDescriptorBufferInfo info{buffer, VkDeviceSize(index) * stride, range};
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = sets[index];
    write.dstBinding = binding;
    write.descriptorCount = 1;
    write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    write.pBufferInfo = &info;
    vkUpdateDescriptorSets(RenderSystem::get_device(), 1, &write, 0, nullptr);
  }
  return true;
}

// The set is not freed here; it is queued for deferred destruction together with its owning pool,
// passed as a 64-bit value.
void free_set0(Ref layout, VkDescriptorSet set)
{
  if (!is_live(layout) || !set)
    return;
  RenderSystem::enqueue_deferred_destroy(
      LB_NAME("VkDescriptorSet"), set,
      reinterpret_cast<u64>(field<VkDescriptorPool>(state.pool_field, layout)));
}

bool is_live(Ref layout)
{
  return state.initialized && Core::is_live(state.storage, layout);
}

VkPipelineLayout get_pipeline_layout(Ref layout)
{
  return is_live(layout) ? field<VkPipelineLayout>(state.layout_field, layout) : VK_NULL_HANDLE;
}

VkDescriptorSetLayout get_set0_layout(Ref layout)
{
  return is_live(layout) ? field<VkDescriptorSetLayout>(state.set0_layout_field, layout) : VK_NULL_HANDLE;
}

// A pointer into the side table; null for dead handles.
const Array<ReflectedResource>* get_bindings(Ref layout)
{
  return is_live(layout) ? &state.bindings[field<u32>(state.bindings_field, layout)] : nullptr;
}

u32 active_count()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}
} // namespace Lumbra::Renderer::ResourcesPipelineLayout
