// Draw call and compute call records, their set-0 descriptor sets, the per-camera visibility
// lists, per-instance uniform preparation and the recording of draws.
#include "renderer/src/draw_calls.h"

#include "core/component_storage.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/resource_registry.h"
#include "renderer/src/bindless.h"
#include "renderer/src/materials.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_image.h"
#include "renderer/src/resources_pipeline.h"
#include "renderer/src/resources_pipeline_layout.h"
#include "renderer/src/samplers.h"
#include "renderer/src/uniforms.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <numeric>

namespace Lumbra::Renderer::DrawCalls
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// Cap on dynamic uniform bindings per material pass. Both per-draw arrays are sized by it, and
// dynamic_bindings_of rejects a pass that would need a ninth binding.
constexpr u32 max_uniform_bindings = 8;
// Vulkan guarantees uniform ranges up to 16 KiB.
constexpr u32 max_instance_data_size = 16384;

// Where a dynamic uniform binding takes its buffer, range and offset from.
namespace BindingType
{
// The fragment variants sit exactly one below their vertex variants. That is why
// per_material_vertex minus per_material_fragment gives the stage index 1 that
// prepare_instance_uniforms passes to Materials::get_slot, and the fragment variant gives 0.
constexpr u8 per_instance_fragment = 0;
constexpr u8 per_instance_vertex = 1;
constexpr u8 per_material_fragment = 3;
constexpr u8 per_material_vertex = 4;
constexpr u8 per_frame_fragment = 5;
constexpr u8 per_frame_vertex = 6;
} // namespace BindingType

// One dynamic uniform binding of a draw: which block feeds it, its shader binding number, and the
// range that block_range computed for it.
struct UniformBinding
{
  u8 type = 0;
  u32 binding = 0;
  u32 range = 0;
};

// The record behind a draw handle, stored in State::data at the handle's slot. Per-instance bytes
// live in the two heap copies the record owns. set0 is the shared set from set_for and is never
// freed through the draw.
struct DrawData
{
  Name material_pass;
  // Stays -1 until bind_to_pass finds the named pass. add_visible ignores draws that are still at
  // -1.
  i32 pass_index = -1;
  Ref creator;
  Ref owner;
  Ref material;
  Ref pipeline;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkDescriptorSet set0 = VK_NULL_HANDLE;
  // usable means pipeline layout, shared set and bindings all resolved. prepare_instance_uniforms
  // refuses draws without it.
  bool usable = false; // the pass exists and set 0 could be built
  u32 fragment_size = 0;
  u32 vertex_size = 0;
  u8* fragment_data = nullptr;
  u8* vertex_data = nullptr;
  Ref vertex_buffer;
  u64 vertex_offset = 0;
  Ref index_buffer;
  u64 index_offset = 0;
  u32 index_count = 0;
  u32 vertex_count = 0;
  u32 instance_count = 1;
  u64 sort_key = 0;
  u32 binding_count = 0;
  UniformBinding bindings[max_uniform_bindings];
  // Parallel to bindings and in the same order. These are the offsets handed to
  // vkCmdBindDescriptorSets.
  u32 dynamic_offsets[max_uniform_bindings] = {};
  // Equals State::frame_stamp only after a successful prepare in the current frame. Any other
  // value keeps record_draws from drawing the draw.
  u32 prepared_stamp = 0;
};

// A set 0 shared by every draw of one material pass whose per-instance ranges are equal after
// clamping. The layout is kept so that free_sets can give the set back to it.
struct CachedSet
{
  u32 pass_index = 0;
  u32 fragment_range = 0;
  u32 vertex_range = 0;
  Ref layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  bool usable = false;
};

struct VisibleEntry
{
  Ref draw;
  u64 sort_key = 0;
};

// visible holds, for each camera slot, one list per material pass index, grown on demand by
// add_visible. frame_stamp starts at 1 and skips 0 when it wraps, so a cleared prepared_stamp can
// never match it. The two counters are atomics so that several recording threads can add to them.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  Array<DrawData> data; // indexed by the handle's slot
  Array<CachedSet> sets;
  Array<Array<VisibleEntry>> visible[max_camera_slots]; // per material pass index
  Array<RenderDataUpdater> updaters;
  VoxelDrawCollector voxel_collector = nullptr;
  u32 recording_limit = 0;
  u32 frame_stamp = 1;
  bool frame_callback_registered = false;
  std::atomic<u32> frame_draws{0};
  std::atomic<u64> frame_triangles{0};
  // Occlusion flags keyed by the owner handle's raw value. An owner that was never set reads as
  // visible.
  Core::HashMap<u32, u8> occluded;
} state;

// Returns zero before init instead of querying storage that has not been set up.
u32 count_active()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}

// Returns null when the module is uninitialised, the handle is stale or dense, or its slot lies
// past data. Every public accessor goes through this, so a destroyed handle reads as defaults and
// setters on it do nothing.
DrawData* data_of(Ref draw)
{
  if (!state.initialized || !Core::is_live(state.storage, draw) || draw.is_dense())
    return nullptr;
  return draw.index() < state.data.size() ? &state.data[draw.index()] : nullptr;
}

// Advancing the stamp here means draws prepared in the previous frame must be prepared again
// before record_draws accepts them.
void on_frame_start(VkCommandBuffer, u32)
{
  if (state.initialized)
    begin_frame_draw_calls();
}

// The uniform manager's block a dynamic binding feeds, by block name and stage.
bool binding_type_of(Name block, bool fragment, u8& type)
{
  // Example: "PerFrame" in the fragment stage gives per_frame_fragment (5). Any other block name
  // fails, and the caller then treats the pass as unusable.
  if (block == LB_NAME("PerInstance"))
    type = fragment ? BindingType::per_instance_fragment : BindingType::per_instance_vertex;
  else if (block == LB_NAME("PerMaterial"))
    type = fragment ? BindingType::per_material_fragment : BindingType::per_material_vertex;
  else if (block == LB_NAME("PerFrame"))
    type = fragment ? BindingType::per_frame_fragment : BindingType::per_frame_vertex;
  else
    return false;
  return true;
}

// Per-instance ranges are the draw's own size raised to 16 bytes, so a 0-byte block still gets 16.
// Frame ranges are fixed sizes from Uniforms. Both material types fall through to the default
// case.
u32 block_range(u8 type, u32 fragment_size, u32 vertex_size)
{
  switch (type)
  {
  case BindingType::per_instance_fragment:
    return std::max(fragment_size, 16u);
  case BindingType::per_instance_vertex:
    return std::max(vertex_size, 16u);
  case BindingType::per_frame_fragment:
    return Uniforms::per_frame_fragment_size;
  case BindingType::per_frame_vertex:
    return Uniforms::per_frame_vertex_size;
  default:
    return Uniforms::material_block_size;
  }
}

// Picks the uniform buffer that the binding's offsets index into. Both material types take the
// default branch.
Ref block_buffer(u8 type)
{
  switch (type)
  {
  case BindingType::per_instance_fragment:
  case BindingType::per_instance_vertex:
    return Uniforms::get_per_instance_buffer();
  case BindingType::per_frame_fragment:
  case BindingType::per_frame_vertex:
    return Uniforms::get_per_frame_buffer();
  default:
    return Uniforms::get_per_material_buffer();
  }
}

// The dynamic bindings of a material pass in binding order (the order Vulkan takes the dynamic
// offsets in). False (warned) when a binding cannot be fed.
bool dynamic_bindings_of(const MaterialPass& pass, UniformBinding* out, u32& count)
{
  count = 0;
  const MaterialResourceSet* set = Materials::get_resource_set(pass.resource_set);
  for (const ReflectedResource& resource : pass.resources)
  {
    if (resource.descriptor_type != VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC)
      continue;
    Name block = resource.name;
    // Only a block used by the fragment stage alone counts as fragment. A block used by both
    // stages, or by vertex alone, is fed as vertex.
    bool fragment = resource.stage_flags == VK_SHADER_STAGE_FRAGMENT_BIT;
    if (set)
    {
      // An entry of kind 1 naming this binding redirects it to another block, where stage 1 means
      // fragment. When several entries match, the last one wins.
      for (const MaterialResourceEntry& entry : set->entries)
      {
        if (entry.kind == 1 && entry.binding == resource.name)
        {
          block = entry.resource;
          fragment = entry.stage == 1;
        }
      }
    }
    UniformBinding binding;
    binding.binding = resource.binding;
    // An unknown block and running out of binding slots both end here with the same warning. The
    // draws of that pass are then never usable.
    if (!binding_type_of(block, fragment, binding.type) || count == max_uniform_bindings)
    {
      LB_WARNING(
          "Material pass '%s' declares the uniform block '%s' that nothing feeds; its draws are skipped.",
          pass.name.text(), resource.name.text());
      return false;
    }
    out[count++] = binding;
  }
  return true;
}

// First entry whose binding name matches, or null when there is no set or no match.
const MaterialResourceEntry* entry_for(const MaterialResourceSet* set, Name binding)
{
  if (!set)
    return nullptr;
  for (const MaterialResourceEntry& entry : set->entries)
    if (entry.binding == binding)
      return &entry;
  return nullptr;
}

// Writes set 0 of a material pass for one pair of per-instance ranges.
bool write_set(const MaterialPass& pass, VkDescriptorSet set, u32 fragment_size, u32 vertex_size)
{
  const MaterialResourceSet* resource_set = Materials::get_resource_set(pass.resource_set);
  UniformBinding bindings[max_uniform_bindings];
  u32 binding_count = 0;
  // The bindings are rebuilt with the same walk that bind_to_pass uses. This keeps buffer writes
  // and each draw's dynamic offsets in the same order.
  if (!dynamic_bindings_of(pass, bindings, binding_count))
    return false;
  Array<VkWriteDescriptorSet> writes;
  Array<VkDescriptorBufferInfo> buffer_infos;
  Array<VkDescriptorImageInfo> image_infos;
  // Writes keep pointers taken with back(). Reserving the full resource count up front stops a
  // reallocation from moving earlier infos before vkUpdateDescriptorSets reads them.
  buffer_infos.reserve(pass.resources.size());
  image_infos.reserve(pass.resources.size());
  u32 dynamic_index = 0;
  for (const ReflectedResource& resource : pass.resources)
  {
    VkWriteDescriptorSet write{};
    write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    write.dstSet = set;
    write.dstBinding = resource.binding;
    write.descriptorCount = 1;
    write.descriptorType = resource.descriptor_type;
    const MaterialResourceEntry* entry = entry_for(resource_set, resource.name);
    switch (resource.descriptor_type)
    {
    case VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC:
    {
      // The k-th dynamic resource in reflection order pairs with the k-th entry from
      // dynamic_bindings_of, which walks the same list in the same order.
      const UniformBinding& binding = bindings[dynamic_index++];
      const VkBuffer buffer = ResourcesBuffer::get_buffer(block_buffer(binding.type));
      if (!buffer)
        return false;
      // Offset 0 is written here; each draw's position is supplied as a dynamic offset at bind
      // time. The range is therefore the only thing that differs between cached sets.
      buffer_infos.push_back({buffer, 0, block_range(binding.type, fragment_size, vertex_size)});
      write.pBufferInfo = &buffer_infos.back();
      break;
    }
    case VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
    case VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE:
    case VK_DESCRIPTOR_TYPE_STORAGE_IMAGE:
    {
      // Images by name; one that does not exist shows the checkerboard.
      Ref image = entry && entry->kind == 0 ? ResourcesImage::find(entry->resource) : Core::invalid_ref;
      // An image without a view is swapped for the fallback. If the fallback has no view either,
      // the check below fails the whole set.
      if (!ResourcesImage::get_view(image))
        image = ResourcesImage::get_fallback();
      VkDescriptorImageInfo info{};
      // Uses the entry's sampler index, or sampler 0 when the pass resource has no entry.
      info.sampler = Samplers::get_sampler(Samplers::SamplerIndex(entry ? entry->sampler : 0));
      info.imageView = ResourcesImage::get_view(image);
      // Storage images are bound in GENERAL layout. Sampled and combined images are bound in
      // SHADER_READ_ONLY_OPTIMAL, so they must already be in that layout when drawn.
      info.imageLayout = resource.descriptor_type == VK_DESCRIPTOR_TYPE_STORAGE_IMAGE
                             ? VK_IMAGE_LAYOUT_GENERAL
                             : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      if (!info.imageView)
        return false;
      image_infos.push_back(info);
      write.pImageInfo = &image_infos.back();
      break;
    }
    // A standalone sampler fills only the sampler field of the image info.
    case VK_DESCRIPTOR_TYPE_SAMPLER:
    {
      VkDescriptorImageInfo info{};
      info.sampler = Samplers::get_sampler(Samplers::SamplerIndex(entry ? entry->sampler : 0));
      image_infos.push_back(info);
      write.pImageInfo = &image_infos.back();
      break;
    }
    default:
      // Any other descriptor type aborts the set before anything is written. Every draw of the
      // pass is then unusable.
      LB_WARNING(
          "Material pass '%s' declares '%s' (binding %u), which its resource set cannot feed; its draws are "
          "skipped.",
          pass.name.text(), resource.name.text(), resource.binding);
      return false;
    }
    writes.push_back(write);
  }
  // One batched update, reached only when every resource produced a write. Any earlier failure
  // returns before the set is touched.
  if (!writes.empty())
    vkUpdateDescriptorSets(RenderSystem::get_device(), u32(writes.size()), writes.data(), 0, nullptr);
  return true;
}

// Draws of one material pass with the same per-instance sizes have identical set-0 contents
// (everything per draw travels in dynamic offsets), so they share one set: a pass with thousands
// of draws needs a handful of sets, not a pool per draw.
const CachedSet* set_for(u32 pass_index, u32 fragment_size, u32 vertex_size)
{
  // The cache keys on clamped ranges. Sizes 0 and 16 share a set because both give 16; sizes 16
  // and 32 get separate sets.
  const u32 fragment_range = std::max(fragment_size, 16u);
  const u32 vertex_range = std::max(vertex_size, 16u);
  for (const CachedSet& cached : state.sets)
    if (cached.pass_index == pass_index && cached.fragment_range == fragment_range &&
        cached.vertex_range == vertex_range)
      return &cached;
  const MaterialPass* pass = Materials::get_material_pass(pass_index);
  if (!pass)
    return nullptr;
  CachedSet cached;
  cached.pass_index = pass_index;
  cached.fragment_range = fragment_range;
  cached.vertex_range = vertex_range;
  cached.layout = pass->layout;
  // A pass with no resources needs no set 0. It counts as usable while its layout is live, and its
  // draws bind no set because set0 stays null.
  if (!pass->resources.empty())
  {
    // A failed allocation or write is still cached, marked unusable. The failure is not retried
    // until free_sets empties the cache.
    cached.set = ResourcesPipelineLayout::allocate_set0(pass->layout);
    cached.usable = cached.set && write_set(*pass, cached.set, fragment_size, vertex_size);
  }
  else
    cached.usable = ResourcesPipelineLayout::is_live(pass->layout);
  // The returned pointer is into state.sets, so callers use it at once, before any later set_for
  // call can grow the array.
  state.sets.push_back(cached);
  return &state.sets.back();
}

// Returns every allocated set to its layout and empties the cache. Draws still holding a set0 must
// then be rebound, which rebuild_after_material_reload does.
void free_sets()
{
  for (const CachedSet& cached : state.sets)
    if (cached.set)
      ResourcesPipelineLayout::free_set0(cached.layout, cached.set);
  state.sets.clear();
}

// Fills pipeline, set 0 and bindings from the draw's material pass as it is now.
void bind_to_pass(DrawData& data)
{
  // The pass is looked up by name each time, so after a reload the draw follows the pass's new
  // index. Every field is reset first, so an early return leaves the draw unusable rather than
  // half bound.
  data.pass_index = Materials::find_material_pass(data.material_pass);
  data.usable = false;
  data.pipeline = Core::invalid_ref;
  data.layout = VK_NULL_HANDLE;
  data.set0 = VK_NULL_HANDLE;
  data.binding_count = 0;
  const MaterialPass* pass =
      data.pass_index >= 0 ? Materials::get_material_pass(u32(data.pass_index)) : nullptr;
  if (!pass)
    return;
  data.pipeline = pass->pipeline;
  data.layout = ResourcesPipelineLayout::get_pipeline_layout(pass->layout);
  const CachedSet* cached = set_for(u32(data.pass_index), data.fragment_size, data.vertex_size);
  // Draws failing here keep their pipeline and layout but stay unusable, so they are never
  // prepared or recorded.
  if (!cached || !cached->usable || !dynamic_bindings_of(*pass, data.bindings, data.binding_count))
    return;
  for (u32 i = 0; i < data.binding_count; ++i)
    data.bindings[i].range = block_range(data.bindings[i].type, data.fragment_size, data.vertex_size);
  data.set0 = cached->set;
  // The draw is usable only if the pipeline layout handle also resolved.
  data.usable = data.layout != VK_NULL_HANDLE;
}

// Empties every list but keeps the per-pass arrays, so their capacity is reused in the next frame.
void clear_lists()
{
  for (Array<Array<VisibleEntry>>& lists : state.visible)
    for (Array<VisibleEntry>& list : lists)
      list.clear();
}
} // namespace

// The frame-start hook is registered once for the process. The flag survives shutdown, so init
// after a shutdown does not add the hook a second time.
void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Draw Call Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("DrawCall"), state.storage);
  Core::init_storage(state.storage, LB_NAME("DrawCall"), id, false);
  state.data.clear();
  if (!state.frame_callback_registered)
  {
    RenderSystem::add_frame_start_callback(&on_frame_start);
    state.frame_callback_registered = true;
  }
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

void shutdown()
{
  if (!state.initialized)
    return;
  // Always destroys the handle at position 0, because destroying a handle shifts positions. The
  // loop ends when storage is empty.
  while (Core::active_count(state.storage) > 0)
    destroy_draw_call(Core::handle_at(state.storage, 0));
  free_sets();
  clear_lists();
  state.updaters.clear();
  state.voxel_collector = nullptr;
  state.occluded.clear();
  Core::unregister_resource_type(LB_NAME("DrawCall"));
  Core::Memory::free(Core::Memory::main_heap(), state.storage.block);
  state.storage = Core::ComponentStorage{};
  state.data = Array<DrawData>();
  state.initialized = false;
}

// Rejects unknown pass names and per-stage sizes above 16384 bytes. For example, 20000 bytes of
// vertex data is refused with a warning and an invalid handle.
Ref create_draw_call(Name material_pass, Ref creator, Ref owner, u32 fragment_data_size, u32 vertex_data_size)
{
  if (!state.initialized)
    return Core::invalid_ref;
  if (Materials::find_material_pass(material_pass) < 0)
  {
    LB_WARNING("Material pass '%s' does not exist; no draw call is created.", material_pass.text());
    return Core::invalid_ref;
  }
  if (fragment_data_size > max_instance_data_size || vertex_data_size > max_instance_data_size)
  {
    LB_WARNING("Draw calls of '%s' may carry at most %u bytes of instance data per stage (%u and %u asked).",
               material_pass.text(), max_instance_data_size, fragment_data_size, vertex_data_size);
    return Core::invalid_ref;
  }
  const Ref draw = Core::create_object(state.storage, Core::invalid_ref);
  if (!draw.valid())
    return draw;
  // data grows to cover the new slot. A reused slot is reset to a fresh record before it is
  // filled.
  if (state.data.size() <= draw.index())
    state.data.resize(draw.index() + 1);
  DrawData& data = state.data[draw.index()];
  data = DrawData{};
  data.material_pass = material_pass;
  data.creator = creator;
  data.owner = owner;
  data.fragment_size = fragment_data_size;
  data.vertex_size = vertex_data_size;
  auto allocate_zeroed = [](u32 size) -> u8*
  {
    if (size == 0)
      return nullptr;
    // Blocks are 16-byte aligned and zero-filled, so a draw prepared before its owner writes data
    // uploads zeros. Size 0 gives null, and prepare copies nothing for that stage.
    u8* bytes = static_cast<u8*>(Core::Memory::allocate_aligned(Core::Memory::main_heap(), size, 16));
    std::memset(bytes, 0, size);
    return bytes;
  };
  data.fragment_data = allocate_zeroed(fragment_data_size);
  data.vertex_data = allocate_zeroed(vertex_data_size);
  // Binding can fail and leave the draw unusable, but the handle is still returned and stays live.
  bind_to_pass(data);
  return draw;
}

void destroy_draw_call(Ref draw)
{
  DrawData* data = data_of(draw);
  if (!data)
    return;
  // Nothing on the device belongs to one draw: its set is shared and its instance data was
  // copied into the frame's uniform memory, so frames in flight do not need the record.
  if (data->fragment_data)
    Core::Memory::free(Core::Memory::main_heap(), data->fragment_data);
  if (data->vertex_data)
    Core::Memory::free(Core::Memory::main_heap(), data->vertex_data);
  *data = DrawData{};
  Core::destroy_object(state.storage, draw);
}

bool is_live(Ref draw)
{
  return data_of(draw) != nullptr;
}

void set_index_buffer(Ref draw, Ref buffer, u64 byte_offset, u32 index_count)
{
  if (DrawData* data = data_of(draw))
  {
    data->index_buffer = buffer;
    data->index_offset = byte_offset;
    data->index_count = index_count;
  }
}

void set_vertex_buffer(Ref draw, Ref buffer, u64 byte_offset)
{
  if (DrawData* data = data_of(draw))
  {
    data->vertex_buffer = buffer;
    data->vertex_offset = byte_offset;
  }
}

void set_vertex_count(Ref draw, u32 vertex_count)
{
  if (DrawData* data = data_of(draw))
    data->vertex_count = vertex_count;
}

void set_instance_count(Ref draw, u32 instance_count)
{
  if (DrawData* data = data_of(draw))
    data->instance_count = instance_count;
}

void* get_vertex_data(Ref draw)
{
  DrawData* data = data_of(draw);
  return data ? data->vertex_data : nullptr;
}

void* get_fragment_data(Ref draw)
{
  DrawData* data = data_of(draw);
  return data ? data->fragment_data : nullptr;
}

// Files the draw under its pass index for one camera slot and also stores the key on the draw, so
// get_sort_key reports the last key from any slot. Adding the same draw twice lists it twice.
void add_visible(u32 camera_slot, Ref draw, u64 sort_key)
{
  DrawData* data = data_of(draw);
  if (!data || data->pass_index < 0 || camera_slot >= max_camera_slots)
    return;
  Array<Array<VisibleEntry>>& lists = state.visible[camera_slot];
  if (lists.size() <= u32(data->pass_index))
    lists.resize(data->pass_index + 1);
  lists[data->pass_index].push_back({draw, sort_key});
  data->sort_key = sort_key;
}

// Null and already registered updaters are ignored, so each updater runs at most once per camera.
void add_render_data_updater(RenderDataUpdater updater)
{
  if (updater && std::find(state.updaters.begin(), state.updaters.end(), updater) == state.updaters.end())
    state.updaters.push_back(updater);
}

void remove_render_data_updater(RenderDataUpdater updater)
{
  state.updaters.erase(std::remove(state.updaters.begin(), state.updaters.end(), updater),
                       state.updaters.end());
}

void set_voxel_draw_collector(VoxelDrawCollector collector)
{
  state.voxel_collector = collector;
}

VoxelDrawCollector get_voxel_draw_collector()
{
  return state.voxel_collector;
}

void set_material(Ref draw, Ref material)
{
  if (DrawData* data = data_of(draw))
    data->material = material;
}

void clear_visibility_lists()
{
  clear_lists();
}

// Clears only this slot's lists, then each updater refills them through add_visible.
void run_render_data_updaters(const CameraView& view, u32 camera_slot)
{
  if (camera_slot >= max_camera_slots)
    return;
  for (Array<VisibleEntry>& list : state.visible[camera_slot])
    list.clear();
  // A copy: an updater may register or remove updaters.
  const Array<RenderDataUpdater> updaters = state.updaters;
  for (RenderDataUpdater updater : updaters)
    updater(view, camera_slot);
}

// Appends to the caller's arrays without clearing them. Nothing is added when the pass is unknown
// or the slot has no list yet for its index.
void append_visible(u32 camera_slot, Name material_pass, Array<Ref>& draws, Array<u64>& sort_keys)
{
  const i32 index = Materials::find_material_pass(material_pass);
  if (index < 0 || camera_slot >= max_camera_slots || u32(index) >= state.visible[camera_slot].size())
    return;
  for (const VisibleEntry& entry : state.visible[camera_slot][index])
  {
    draws.push_back(entry.draw);
    sort_keys.push_back(entry.sort_key);
  }
}

u64 get_sort_key(Ref draw)
{
  const DrawData* data = data_of(draw);
  return data ? data->sort_key : 0;
}

void set_sort_key(Ref draw, u64 sort_key)
{
  if (DrawData* data = data_of(draw))
    data->sort_key = sort_key;
}

Ref get_owner(Ref draw)
{
  const DrawData* data = data_of(draw);
  return data ? data->owner : Core::invalid_ref;
}

Name get_material_pass(Ref draw)
{
  const DrawData* data = data_of(draw);
  return data ? data->material_pass : Name();
}

Ref get_pipeline(Ref draw)
{
  const DrawData* data = data_of(draw);
  return data ? data->pipeline : Core::invalid_ref;
}

u32 get_index_count(Ref draw)
{
  const DrawData* data = data_of(draw);
  return data ? data->index_count : 0;
}

u32 get_vertex_count(Ref draw)
{
  const DrawData* data = data_of(draw);
  return data ? data->vertex_count : 0;
}

u32 get_instance_count(Ref draw)
{
  const DrawData* data = data_of(draw);
  return data ? data->instance_count : 0;
}

u32 active_count()
{
  return count_active();
}

// Both arrays are permuted together through an index order, and only the first min(sizes) entries
// survive. Example: keys {5,2,5} sort ascending to order {1,0,2}, and back to front to {0,2,1}.
void sort_draws(Array<Ref>& draws, Array<u64>& sort_keys, bool back_to_front)
{
  const u32 count = u32(std::min(draws.size(), sort_keys.size()));
  Array<u32> order(count);
  std::iota(order.begin(), order.end(), 0u);
  // std::stable_sort is a merge sort: equal keys keep their collection order either way.
  if (back_to_front)
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return sort_keys[a] > sort_keys[b]; });
  else
    std::stable_sort(order.begin(), order.end(), [&](u32 a, u32 b) { return sort_keys[a] < sort_keys[b]; });
  Array<Ref> sorted_draws(count);
  Array<u64> sorted_keys(count);
  for (u32 i = 0; i < count; ++i)
  {
    sorted_draws[i] = draws[order[i]];
    sorted_keys[i] = sort_keys[order[i]];
  }
  draws = std::move(sorted_draws);
  sort_keys = std::move(sorted_keys);
}

// Example: 10 draws on 4 threads gives 2 per chunk, with the remainder left to the caller. 2 draws
// on 4 threads gives 1, not 0, and 0 threads counts as 1.
u32 chunk_size(u32 draw_count, u32 thread_count)
{
  return std::max(1u, draw_count / std::max(1u, thread_count));
}

void set_recording_thread_limit(u32 limit)
{
  state.recording_limit = limit;
}

// Bounded by Uniforms' per-thread allocators and by the workers plus the calling thread, then by a
// non-zero limit, and never below 1. Example: 8 allocators, 3 workers and no limit give 4.
u32 recording_thread_count()
{
  u32 threads = std::min(Uniforms::thread_count(), Core::Jobs::worker_count(Core::Jobs::main_pool()) + 1);
  if (state.recording_limit)
    threads = std::min(threads, state.recording_limit);
  return std::max(1u, threads);
}

// thread selects the per-thread instance allocator, so concurrent calls must pass different thread
// indices. The stamp is cleared first, so any failure below leaves the draw out of this frame.
bool prepare_instance_uniforms(Ref draw, u32 thread)
{
  DrawData* data = data_of(draw);
  if (!data)
    return false;
  data->prepared_stamp = 0;
  if (!data->usable)
    return false;
  const u32 frame = RenderSystem::get_frame_index();
  for (u32 i = 0; i < data->binding_count; ++i)
  {
    const UniformBinding& binding = data->bindings[i];
    u32 offset = 0;
    switch (binding.type)
    {
    case BindingType::per_instance_fragment:
    case BindingType::per_instance_vertex:
    {
      const bool fragment = binding.type == BindingType::per_instance_fragment;
      // Reserves the full range but copies only the real size. For example, a 0-byte block
      // reserves 16 bytes and copies nothing.
      offset = Uniforms::allocate_instance_uniforms(thread, binding.range);
      if (offset == Uniforms::no_offset)
        return false; // logged by the allocator; the draw is skipped this frame
      const u32 size = fragment ? data->fragment_size : data->vertex_size;
      if (size)
        std::memcpy(Uniforms::instance_memory(offset), fragment ? data->fragment_data : data->vertex_data,
                    size);
      break;
    }
    case BindingType::per_material_fragment:
    case BindingType::per_material_vertex:
    {
      // A dead or unset material uses the default one. A missing slot falls back to offset 0.
      Ref material = Materials::is_live(data->material) ? data->material : Materials::get_default();
      offset = Materials::get_slot(material, binding.type - BindingType::per_material_fragment);
      if (offset == Uniforms::no_offset)
        offset = 0;
      break;
    }
    case BindingType::per_frame_fragment:
      // Each frame in flight has its own per-frame region, with the fragment block at a fixed
      // offset inside it. Frame 1 gives per_frame_region_size + per_frame_fragment_offset.
      offset = frame * Uniforms::per_frame_region_size + Uniforms::per_frame_fragment_offset;
      break;
    // Only per_frame_vertex reaches this case; it sits at the start of the frame's region.
    default:
      offset = frame * Uniforms::per_frame_region_size;
      break;
    }
    data->dynamic_offsets[i] = offset;
  }
  data->prepared_stamp = state.frame_stamp;
  return true;
}

bool is_prepared(Ref draw)
{
  const DrawData* data = data_of(draw);
  return data && data->prepared_stamp == state.frame_stamp;
}

// Runs serially on thread 0, or in job batches where each batch's thread index picks its
// allocator. The wait comes before the flush, so the flush sees every copied block.
void prepare_draws(const Array<Ref>& draws, u32 threads)
{
  const u32 count = u32(draws.size());
  if (count == 0)
    return;
  if (threads <= 1)
  {
    for (Ref draw : draws)
      prepare_instance_uniforms(draw, 0);
  }
  else
  {
    Core::Jobs::JobGroup group;
    group.item_count = count;
    group.minimum_items_per_batch = 1;
    group.batches_per_thread = 4;
    group.function = [&draws](glm::uvec2 range, u32 thread, u32)
    {
      for (u32 i = range.x; i < range.y; ++i)
        prepare_instance_uniforms(draws[i], thread);
    };
    Core::Jobs::dispatch(Core::Jobs::main_pool(), group);
    Core::Jobs::wait(Core::Jobs::main_pool(), group);
  }
  Uniforms::flush_instance_uniforms();
}

void begin_frame_draw_calls()
{
  // Wraps from the maximum value to 1, skipping the 0 that marks an unprepared draw.
  state.frame_stamp = state.frame_stamp == 0xFFFFFFFFu ? 1 : state.frame_stamp + 1;
  state.frame_draws.store(0, std::memory_order_relaxed);
  state.frame_triangles.store(0, std::memory_order_relaxed);
}

// Draws in the given order and skips anything not prepared this frame, without a pipeline, or with
// nothing to draw. Pipelines are rebound only when they change. Query i uses first_query + i by
// input position, so a skipped draw leaves its query unused.
RecordStats record_draws(VkCommandBuffer command_buffer, const Ref* draws, u32 count, VkQueryPool query_pool,
                         u32 first_query)
{
  RecordStats stats;
  if (!command_buffer)
    return stats;
  const u32 frame = RenderSystem::get_frame_index();
  const Bindless::FrameSets bindless = Bindless::get_frame_sets(frame);
  VkPipeline bound = VK_NULL_HANDLE;
  for (u32 i = 0; i < count; ++i)
  {
    const DrawData* data = data_of(draws[i]);
    if (!data || data->prepared_stamp != state.frame_stamp)
      continue;
    const VkPipeline pipeline = ResourcesPipeline::get_pipeline(data->pipeline);
    if (!pipeline)
      continue;
    // Indexed drawing needs both a non-zero index count and a live index buffer. Otherwise the
    // draw falls back to vertex_count.
    const bool indexed = data->index_count > 0 && ResourcesBuffer::get_buffer(data->index_buffer);
    if (!indexed && data->vertex_count == 0)
      continue;
    if (pipeline != bound)
    {
      vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      bound = pipeline;
    }
    if (data->set0)
      vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, data->layout, 0, 1,
                              &data->set0, data->binding_count, data->dynamic_offsets);
    // The bindless sets are bound again for every draw, because each draw may use a different
    // layout.
    Bindless::bind_frame_sets(command_buffer, VK_PIPELINE_BIND_POINT_GRAPHICS, data->layout, bindless);
    if (const VkBuffer vertex_buffer = ResourcesBuffer::get_buffer(data->vertex_buffer))
    {
      const VkDeviceSize offset = data->vertex_offset;
      vkCmdBindVertexBuffers(command_buffer, 0, 1, &vertex_buffer, &offset);
    }
    if (query_pool)
      vkCmdBeginQuery(command_buffer, query_pool, first_query + i, 0);
    if (indexed)
    {
      // Index16 buffers use UINT16; every other buffer type is read as UINT32.
      const VkIndexType type = ResourcesBuffer::get_type(data->index_buffer) == BufferType::Index16
                                   ? VK_INDEX_TYPE_UINT16
                                   : VK_INDEX_TYPE_UINT32;
      vkCmdBindIndexBuffer(command_buffer, ResourcesBuffer::get_buffer(data->index_buffer),
                           data->index_offset, type);
      vkCmdDrawIndexed(command_buffer, data->index_count, data->instance_count, 0, 0, 0);
      // Counts index_count / 3 per instance, rounded down. For example, 100 indices times 2
      // instances adds 66 triangles.
      stats.triangles += u64(data->instance_count) * (data->index_count / 3);
    }
    else
    {
      vkCmdDraw(command_buffer, data->vertex_count, data->instance_count, 0, 0);
      stats.triangles += u64(data->instance_count) * (data->vertex_count / 3);
    }
    if (query_pool)
      vkCmdEndQuery(command_buffer, query_pool, first_query + i);
    ++stats.draws;
  }
  return stats;
}

// Relaxed ordering is enough because only the totals matter; nothing else is read through these
// counters.
void add_frame_statistics(const RecordStats& stats)
{
  state.frame_draws.fetch_add(stats.draws, std::memory_order_relaxed);
  state.frame_triangles.fetch_add(stats.triangles, std::memory_order_relaxed);
}

RecordStats get_frame_statistics()
{
  return {state.frame_draws.load(std::memory_order_relaxed),
          state.frame_triangles.load(std::memory_order_relaxed)};
}

bool is_occluded(Ref owner)
{
  const auto found = state.occluded.find(owner.value);
  return found != state.occluded.end() && found->second != 0;
}

// Stores a 0 instead of erasing, so the owner's entry stays in the map.
void set_occluded(Ref owner, bool occluded)
{
  state.occluded[owner.value] = occluded ? 1 : 0;
}

// Visibility lists are keyed by pass index, which a reload can change, so they are dropped. Each
// live draw is then rebound by name against the new passes and freshly built shared sets.
void rebuild_after_material_reload()
{
  if (!state.initialized)
    return;
  free_sets();
  clear_lists();
  for (u32 position = 0; position < Core::active_count(state.storage); ++position)
  {
    const Ref draw = Core::handle_at(state.storage, position);
    if (DrawData* data = data_of(draw))
      bind_to_pass(*data);
  }
}
} // namespace Lumbra::Renderer::DrawCalls

namespace Lumbra::Renderer::ComputeCalls
{
namespace
{
using Core::Ref;

// A compute call: a pipeline handle, a set 0 supplied by the caller (never freed here), and the
// dispatch group counts.
struct CallData
{
  Ref pipeline;
  VkDescriptorSet set0 = VK_NULL_HANDLE;
  glm::uvec3 group_counts{0};
};

struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  Core::Array<CallData> data; // indexed by the handle's slot
} state;

u32 count_active()
{
  return state.initialized ? Core::active_count(state.storage) : 0;
}

// Same lookup rules as the draw records: null for an uninitialised module, a stale or dense
// handle, or a slot beyond data.
CallData* data_of(Ref call)
{
  if (!state.initialized || !Core::is_live(state.storage, call) || call.is_dense() ||
      call.index() >= state.data.size())
    return nullptr;
  return &state.data[call.index()];
}
} // namespace

void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Compute Call Manager...");
  const u8 id = Core::register_resource_storage(LB_NAME("ComputeCall"), state.storage);
  Core::init_storage(state.storage, LB_NAME("ComputeCall"), id, false);
  state.data.clear();
  state.initialized = true;
}

bool is_initialized()
{
  return state.initialized;
}

// Unregisters and frees the storage, then drops every record with it.
void shutdown()
{
  if (!state.initialized)
    return;
  Core::unregister_resource_type(LB_NAME("ComputeCall"));
  Core::Memory::free(Core::Memory::main_heap(), state.storage.block);
  state.storage = Core::ComponentStorage{};
  state.data = Core::Array<CallData>();
  state.initialized = false;
}

// Stores its arguments as given; the pipeline is checked only when the call is recorded.
Ref create_compute_call(Ref pipeline, VkDescriptorSet set0, const glm::uvec3& group_counts)
{
  if (!state.initialized)
    return Core::invalid_ref;
  const Ref call = Core::create_object(state.storage, Core::invalid_ref);
  if (!call.valid())
    return call;
  if (state.data.size() <= call.index())
    state.data.resize(call.index() + 1);
  state.data[call.index()] = {pipeline, set0, group_counts};
  return call;
}

void destroy_compute_call(Ref call)
{
  if (CallData* data = data_of(call))
  {
    *data = CallData{};
    Core::destroy_object(state.storage, call);
  }
}

bool is_live(Ref call)
{
  return data_of(call) != nullptr;
}

void set_group_counts(Ref call, const glm::uvec3& group_counts)
{
  if (CallData* data = data_of(call))
    data->group_counts = group_counts;
}

void set_descriptor_set(Ref call, VkDescriptorSet set0)
{
  if (CallData* data = data_of(call))
    data->set0 = set0;
}

// Records nothing unless the pipeline is compute, its own layout resolves, and all three counts
// are non-zero; {8,8,0} is skipped.
void record(VkCommandBuffer command_buffer, Ref call)
{
  const CallData* data = data_of(call);
  if (!data || !command_buffer || !ResourcesPipeline::is_compute(data->pipeline))
    return;
  const VkPipeline pipeline = ResourcesPipeline::get_pipeline(data->pipeline);
  const VkPipelineLayout layout =
      ResourcesPipelineLayout::get_pipeline_layout(ResourcesPipeline::get_layout(data->pipeline));
  if (!pipeline || !layout || data->group_counts.x == 0 || data->group_counts.y == 0 ||
      data->group_counts.z == 0)
    return;
  const u32 frame = RenderSystem::get_frame_index();
  const Bindless::FrameSets bindless = Bindless::get_frame_sets(frame);
  vkCmdBindPipeline(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline);
  // With a null set0 only the current frame's bindless sets are bound before the dispatch.
  if (data->set0)
    vkCmdBindDescriptorSets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout, 0, 1, &data->set0, 0,
                            nullptr);
  Bindless::bind_frame_sets(command_buffer, VK_PIPELINE_BIND_POINT_COMPUTE, layout, bindless);
  vkCmdDispatch(command_buffer, data->group_counts.x, data->group_counts.y, data->group_counts.z);
}

u32 active_count()
{
  return count_active();
}
} // namespace Lumbra::Renderer::ComputeCalls
