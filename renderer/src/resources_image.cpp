// Image records, texture loading, described images, views, image slots of the bindless arrays,
// and the queued copies and clears.
#include "renderer/src/resources_image.h"

#include "core/component_storage.h"
#include "core/file_system.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/resource_registry.h"
#include "renderer/src/bindless.h"
#include "renderer/src/dds_reader.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/samplers.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace Lumbra::Renderer::ResourcesImage
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// Side of the fallback checkerboard in texels. Divided by checkerboard_square it gives 64 / 8 = 8
// squares per row and per column.
constexpr u32 checkerboard_size = 64;
constexpr u32 checkerboard_square = 8;

// A whole-image fill from a buffer record, waiting until record_queued_copies records it into the
// frame's command buffer.
struct BufferCopy
{
  Ref image;
  Ref buffer;
};

// A clear waiting for record_queued_clears. The image is zeroed and then left in `layout`.
struct Clear
{
  Ref image;
  VkImageLayout layout;
};

// The Vulkan side of a record. Too large for a storage field, it lives beside the storage,
// indexed by slot (slots stay put while swap-remove moves dense positions).
struct GpuObjects
{
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkImageView srgb_view = VK_NULL_HANDLE;
  VkImageView unorm_view = VK_NULL_HANDLE;
  // Index of layer L, level M is L * levels + M. For example, with 6 layers and 3 levels, layer 2
  // level 1 is entry 7. The layer and level counts come from the record's fields, so those fields
  // must not change while the array exists.
  VkImageView* subresource_views = nullptr; // layers x levels, from the main heap
  GpuAllocation allocation;
  VkFormat format = VK_FORMAT_UNDEFINED;
  VkImageType image_type = VK_IMAGE_TYPE_2D;
  VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
  VkImageTiling tiling = VK_IMAGE_TILING_OPTIMAL;
  // Stays no_index until publish takes one from the stack. A record showing the fallback copies
  // the fallback's index instead.
  u32 bindless_index = Bindless::no_index;
};

// Each *_field member holds the column index returned by add_field in init, so field() reads are
// only meaningful after init has run.
struct State
{
  bool initialized = false;
  Core::ComponentStorage storage;
  u32 name_field = 0;
  u32 flags_field = 0;
  u32 data_source_field = 0;
  u32 memory_kind_field = 0;
  u32 source_field = 0;
  u32 format_field = 0;
  u32 usage_field = 0;
  u32 extent_field = 0;
  u32 layers_field = 0;
  u32 mips_field = 0;
  u32 layout_field = 0;
  u32 file_data_field = 0;
  u32 file_size_field = 0;
  u32 file_name_field = 0;
  // Grown on demand by gpu(), and reset for each new record in create_image.
  Array<GpuObjects> gpu_objects; // by slot

  // Free indices into the bindless image arrays, filled with max_resources entries in init.
  Bindless::IndexStack indices;
  // Indices of destroyed images with their age in frame starts: both frames' sets still name the
  // old views until then, so a new image taking the slot at once would be read as the old one by
  // the frame in flight.
  Array<u32> retired_indices;
  // Parallel to retired_indices: entry i is the age of retired index i, and both arrays are
  // compacted together.
  Array<u8> retired_ages;
  // One list per frame in flight. publish queues the image into every list, so each frame's own
  // descriptor set gets the write when write_pending_descriptors runs for that frame.
  Array<Ref> pending_writes[RenderSystem::frames_in_flight];
  Array<BufferCopy> queued_copies;
  Array<Clear> queued_clears;
  // The checkerboard record made at the end of init. It is invalid again once destroy_image
  // removes it.
  Ref fallback;
} state;

template <typename T> T& field(u32 index, Ref image)
{
  return Core::field_at<T>(state.storage, index, image);
}

// False before init, so every accessor built on it returns its empty value instead of touching the
// storage.
bool live(Ref image)
{
  return state.initialized && Core::is_live(state.storage, image);
}
GpuObjects& gpu(Ref image)
{
  // A dense reference names a position that swap-remove can move. It is turned into the handle's
  // slot index so that the GPU objects stay with the record.
  const u32 slot = image.is_dense() ? Core::handle_at(state.storage, image.index()).index() : image.index();
  // The first access to a new slot grows the array. A reference obtained from an earlier gpu()
  // call may not survive a later call that grows it.
  if (slot >= state.gpu_objects.size())
    state.gpu_objects.resize(slot + 1u);
  return state.gpu_objects[slot];
}
const char* name_of(Ref image)
{
  return field<Name>(state.name_field, image).text();
}

u32 count_active()
{
  return Core::active_count(state.storage);
}
// Dead or unknown handles read as no flags, so callers can test bits without checking liveness
// first.
u8 flags_of(Ref image)
{
  return live(image) ? field<u8>(state.flags_field, image) : 0;
}

// Depth formats get the depth aspect, plus the stencil aspect when the format also carries
// stencil. Every other format is treated as colour.
VkImageAspectFlags aspect_of(VkFormat format)
{
  if (!is_depth(format))
    return VK_IMAGE_ASPECT_COLOR_BIT;
  return has_stencil(format) ? VK_IMAGE_ASPECT_DEPTH_BIT | VK_IMAGE_ASPECT_STENCIL_BIT
                             : VK_IMAGE_ASPECT_DEPTH_BIT;
}

// Asks the physical device what the format supports for the given tiling. Linear and optimal
// tiling can differ, which create_described relies on for its fallback.
VkFormatFeatureFlags format_features(VkFormat format, VkImageTiling tiling)
{
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(RenderSystem::get_physical_device(), format, &properties);
  return tiling == VK_IMAGE_TILING_LINEAR ? properties.linearTilingFeatures
                                          : properties.optimalTilingFeatures;
}

// Identity swizzle. The range covers `levels` mip levels from `level` and `layers` array layers
// from `layer`. A failed creation goes through LB_VK_CHECK, and the view gets the image's debug
// name.
VkImageView create_view(VkImage image, VkImageViewType type, VkFormat format, VkImageAspectFlags aspect,
                        u32 level, u32 levels, u32 layer, u32 layers, const char* name)
{
  VkImageViewCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  info.image = image;
  info.viewType = type;
  info.format = format;
  info.components = {VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY,
                     VK_COMPONENT_SWIZZLE_IDENTITY, VK_COMPONENT_SWIZZLE_IDENTITY};
  info.subresourceRange = {aspect, level, levels, layer, layers};
  VkImageView view = VK_NULL_HANDLE;
  LB_VK_CHECK(vkCreateImageView(RenderSystem::get_device(), &info, nullptr, &view));
  Helper::set_debug_name(VK_OBJECT_TYPE_IMAGE_VIEW, view, name);
  return view;
}

// The per-subresource views cover a single layer, so array and cube view types collapse to their
// plain 1D, 2D or 3D form.
VkImageViewType single_view_type(VkImageType type)
{
  switch (type)
  {
  case VK_IMAGE_TYPE_1D:
    return VK_IMAGE_VIEW_TYPE_1D;
  case VK_IMAGE_TYPE_3D:
    return VK_IMAGE_VIEW_TYPE_3D;
  default:
    return VK_IMAGE_VIEW_TYPE_2D;
  }
}

// The full view, the per-layer-per-level views and, for mutable images, the sRGB and UNORM views.
void create_views(Ref ref, bool mutable_bgra)
{
  GpuObjects& objects = gpu(ref);
  const u32 layers = field<u32>(state.layers_field, ref);
  const u32 levels = field<u32>(state.mips_field, ref);
  const VkImageAspectFlags aspect = aspect_of(objects.format);
  const char* name = name_of(ref);
  // Covers every level and layer, with the view type chosen by the creator (array, cube or 3D).
  objects.view =
      create_view(objects.image, objects.view_type, objects.format, aspect, 0, levels, 0, layers, name);
  // The extra sRGB and UNORM views reinterpret the same memory. This only works because
  // create_described sets VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT for exactly these images.
  if (mutable_bgra)
  {
    objects.srgb_view = create_view(objects.image, objects.view_type, VK_FORMAT_B8G8R8A8_SRGB, aspect, 0,
                                    levels, 0, layers, name);
    objects.unorm_view = create_view(objects.image, objects.view_type, VK_FORMAT_B8G8R8A8_UNORM, aspect, 0,
                                     levels, 0, layers, name);
  }
  // One view per layer and level. Freed in free_gpu_objects using the same layers x mips product,
  // read from the fields at that time.
  const size_t count = size_t(layers) * levels;
  objects.subresource_views = static_cast<VkImageView*>(
      Core::Memory::allocate(Core::Memory::main_heap(), count * sizeof(VkImageView)));
  for (u32 layer = 0; layer < layers; ++layer)
  {
    for (u32 level = 0; level < levels; ++level)
    {
      objects.subresource_views[size_t(layer) * levels + level] =
          create_view(objects.image, single_view_type(objects.image_type), objects.format, aspect, level, 1,
                      layer, 1, name);
    }
  }
}

// Gives the image a bindless index and queues its descriptor writes. It must run after the views
// exist, because write_pending_descriptors writes objects.view.
void publish(Ref ref)
{
  GpuObjects& objects = gpu(ref);
  // When the stack is empty the index stays no_index. write_pending_descriptors later skips the
  // record, and shaders have no way to reach it.
  objects.bindless_index = Bindless::pop_index(state.indices);
  if (objects.bindless_index == Bindless::no_index)
  {
    LB_ERROR("The bindless image arrays are full: image '%s' gets no index!", name_of(ref));
    return;
  }
  for (Array<Ref>& pending : state.pending_writes)
    pending.push_back(ref);
}

// The record shows the fallback image: its handles are borrowed, never destroyed through it.
void use_fallback(Ref ref)
{
  // The flag is set even when no fallback exists, so copies, clears and descriptor writes still
  // skip the record.
  field<u8>(state.flags_field, ref) |= Flags::uses_fallback;
  // The fallback record itself, or a missing fallback, only gets the flag and keeps empty handles.
  if (!live(state.fallback) || state.fallback == ref)
    return;
  const GpuObjects& fallback = gpu(state.fallback);
  GpuObjects& objects = gpu(ref);
  objects.image = fallback.image;
  objects.view = fallback.view;
  objects.format = fallback.format;
  objects.image_type = fallback.image_type;
  objects.view_type = fallback.view_type;
  objects.tiling = fallback.tiling;
  // Sharing the fallback's index means shaders indexing this image read the checkerboard.
  // free_gpu_objects therefore must not retire it, which the uses_fallback branch there ensures.
  objects.bindless_index = fallback.bindless_index;
  field<glm::uvec3>(state.extent_field, ref) = field<glm::uvec3>(state.extent_field, state.fallback);
  // The borrowed record has no per-subresource views. One layer and one level keep lookups and
  // sizes consistent with the single full view.
  field<u32>(state.layers_field, ref) = 1;
  field<u32>(state.mips_field, ref) = 1;
}

bool create_image_object(Ref ref, const VkImageCreateInfo& info)
{
  // The format messages above only inform; a combination the device cannot make at all is not
  // handed to the driver, which may crash on it instead of failing.
  VkImageFormatProperties limits{};
  const VkResult supported =
      vkGetPhysicalDeviceImageFormatProperties(RenderSystem::get_physical_device(), info.format,
                                               info.imageType, info.tiling, info.usage, info.flags, &limits);
  // Any limit exceeded, or an unsupported combination, stops here before vkCreateImage is ever
  // called.
  if (supported != VK_SUCCESS || info.mipLevels > limits.maxMipLevels ||
      info.arrayLayers > limits.maxArrayLayers || info.extent.width > limits.maxExtent.width ||
      info.extent.height > limits.maxExtent.height || info.extent.depth > limits.maxExtent.depth)
  {
    LB_ERROR("Image '%s' cannot be created in format '%s' with its size and usage!", name_of(ref),
             vulkan_format_name(info.format));
    return false;
  }
  GpuObjects& objects = gpu(ref);
  GpuAllocationResult result;
  VkImage image = VK_NULL_HANDLE;
  // The record's memory kind picks where the image memory comes from. On failure the GPU objects
  // stay empty.
  if (!GpuMemoryManager::create_image(field<u32>(state.memory_kind_field, ref), info, image, result,
                                      name_of(ref)))
    return false; // reported by the memory manager with the image's name
  Helper::set_debug_name(VK_OBJECT_TYPE_IMAGE, image, name_of(ref));
  // View type is not set here: create_described and create_texture each set it themselves, because
  // the image type alone cannot tell a cube from a 2D array.
  objects.image = image;
  objects.allocation = result.allocation;
  objects.format = info.format;
  objects.image_type = info.imageType;
  objects.tiling = info.tiling;
  return true;
}

// Creates an image from the record's own fields (format, usage, extent, layers, mips, layout),
// with no file data.
void create_described(Ref ref)
{
  const char* name = name_of(ref);
  const Format format = static_cast<Format>(field<u8>(state.format_field, ref));
  const VkFormat vk_format = to_vulkan(format);
  const u8 usage = field<u8>(state.usage_field, ref);
  const glm::uvec3 extent = field<glm::uvec3>(state.extent_field, ref);
  // Zero layers or levels are raised to 1 and written back, so views, subresource indexing and the
  // copy and clear barriers all use the same counts.
  const u32 layers = std::max(field<u32>(state.layers_field, ref), 1u);
  const u32 levels = std::max(field<u32>(state.mips_field, ref), 1u);
  field<u32>(state.layers_field, ref) = layers;
  field<u32>(state.mips_field, ref) = levels;
  // The record keeps no image, so create_missing_resources will try it again once the extent has
  // been set.
  if (extent.x == 0 || extent.y == 0 || extent.z == 0)
  {
    LB_WARNING("Image '%s' has a zero extent and is not created!", name);
    return;
  }
  GpuObjects& objects = gpu(ref);

  VkImageType type = VK_IMAGE_TYPE_2D;
  objects.view_type = layers > 1 ? VK_IMAGE_VIEW_TYPE_2D_ARRAY : VK_IMAGE_VIEW_TYPE_2D;
  // Depth above 1, or the volume usage bit, makes a 3D image. For example, (64, 64, 8) becomes a
  // 3D image with one layer. This check runs before the 1D test, so a volume never turns into 1D.
  if (extent.z > 1 || (usage & ImageUsage::volume))
  {
    type = VK_IMAGE_TYPE_3D;
    objects.view_type = VK_IMAGE_VIEW_TYPE_3D;
  }
  else if (extent.y < 2 && !(usage & ImageUsage::keep_2d))
  {
    // A height of 0 or 1 without keep_2d makes a 1D image. For example, (256, 1, 1) becomes 1D
    // with height forced to 1, and an array when layers > 1.
    type = VK_IMAGE_TYPE_1D;
    objects.view_type = layers > 1 ? VK_IMAGE_VIEW_TYPE_1D_ARRAY : VK_IMAGE_VIEW_TYPE_1D;
  }

  const u32 memory_kind = field<u32>(state.memory_kind_field, ref);
  // Memory kinds 2 and 3 get linear tiling; every other kind starts optimal.
  VkImageTiling tiling =
      memory_kind == 2 || memory_kind == 3 ? VK_IMAGE_TILING_LINEAR : VK_IMAGE_TILING_OPTIMAL;
  const bool depth = is_depth(format);
  if (usage & ImageUsage::attachment)
  {
    const VkFormatFeatureFlags needed =
        depth ? VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    // An attachment format the chosen tiling cannot render to is retried with linear tiling. When
    // linear cannot do it either, the error is logged and creation goes on, leaving
    // create_image_object's limit check to accept or refuse it.
    if (!(format_features(vk_format, tiling) & needed))
    {
      if (tiling == VK_IMAGE_TILING_OPTIMAL && (format_features(vk_format, VK_IMAGE_TILING_LINEAR) & needed))
      {
        LB_WARNING(depth ? "Falling back to linear tiling for depth stencil attachment..."
                         : "Falling back to linear tiling for color attachment...");
        tiling = VK_IMAGE_TILING_LINEAR;
      }
      else if (depth)
      {
        LB_ERROR("Depth stencil format '%s' not supported!", format_name(format));
      }
      else
      {
        LB_ERROR("Color attachment format '%s' not supported!", format_name(format));
      }
    }
  }
  // From here on the tiling is final, so the sampled and storage checks use the tiling the image
  // will really have. Those checks only log.
  const bool linear = tiling == VK_IMAGE_TILING_LINEAR;
  const VkFormatFeatureFlags features = format_features(vk_format, tiling);
  if ((usage & ImageUsage::sampled) && !(features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
  {
    LB_ERROR(linear ? "Format '%s' with linear tiling does not support sampling!"
                    : "Format '%s' with optimal tiling does not support sampling!",
             format_name(format));
  }
  if ((usage & ImageUsage::storage) && !(features & VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT))
  {
    LB_ERROR(linear ? "Format '%s' with linear tiling does not support storage!"
                    : "Format '%s' with optimal tiling does not support storage!",
             format_name(format));
  }

  // Transfer source and destination are always set, because queued copies and clears write to
  // every image and tools may read any of them.
  VkImageUsageFlags vk_usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  if (usage & ImageUsage::attachment)
    vk_usage |= depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT : VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (usage & ImageUsage::sampled)
    vk_usage |= VK_IMAGE_USAGE_SAMPLED_BIT;
  if (usage & ImageUsage::storage)
    vk_usage |= VK_IMAGE_USAGE_STORAGE_BIT;
  // Storage images never get the mutable BGRA treatment, so they get no extra sRGB or UNORM views.
  const bool mutable_bgra =
      (format == Format::B8G8R8A8UNorm || format == Format::B8G8R8A8Srgb) && !(usage & ImageUsage::storage);

  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.flags = mutable_bgra ? VK_IMAGE_CREATE_MUTABLE_FORMAT_BIT : 0;
  info.imageType = type;
  info.format = vk_format;
  // A 1D image keeps only the width and a 2D image only width and height. Depth is used only for
  // 3D images, whatever the field holds.
  info.extent = {extent.x, type == VK_IMAGE_TYPE_1D ? 1u : extent.y,
                 type == VK_IMAGE_TYPE_3D ? extent.z : 1u};
  info.mipLevels = levels;
  // 3D images cannot have array layers. The field is also set to 1 further down, so view and
  // barrier counts agree with the image.
  info.arrayLayers = type == VK_IMAGE_TYPE_3D ? 1u : layers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = tiling;
  info.usage = vk_usage;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (type == VK_IMAGE_TYPE_3D)
    field<u32>(state.layers_field, ref) = 1;
  if (!create_image_object(ref, info))
    return;
  create_views(ref, mutable_bgra);

  // A layout other than UNDEFINED means the image must be zeroed and moved to that layout before
  // first use. This is done on the next record_queued_clears.
  const VkImageLayout layout = static_cast<VkImageLayout>(field<u32>(state.layout_field, ref));
  if (layout != VK_IMAGE_LAYOUT_UNDEFINED)
    queue_clear(ref, layout);
  // Published last, after the views exist. A failed image creation returns early and gets no
  // bindless index.
  publish(ref);
}

// A staging buffer kept alive until the immediate submission that reads it has ended in
// create_resources.
struct TextureUpload
{
  VkBuffer staging = VK_NULL_HANDLE;
  GpuAllocation allocation;
};

// Parses the file, creates the image and records its upload into `command_buffer` (begun on
// first use). False when the texture cannot be shown; the caller then uses the fallback.
bool create_texture(Ref ref, Array<TextureUpload>& uploads, VkCommandBuffer& command_buffer)
{
  const char* name = name_of(ref);
  const ImageSource source = static_cast<ImageSource>(field<u8>(state.source_field, ref));
  Array<u8> file;
  const u8* bytes = nullptr;
  size_t size = 0;
  if (source == ImageSource::File)
  {
    // File names are stored relative to "media/images/", as split_texture_path produces them.
    const std::string path = std::string("media/images/") + field<Name>(state.file_name_field, ref).text();
    if (!Core::read_file(path.c_str(), file, Core::SourceFlags::resources))
    {
      LB_WARNING("Failed to load image '%s': the file '%s' cannot be read!", name, path.c_str());
      return false;
    }
    bytes = file.data();
    size = file.size();
  }
  else
  {
    // Memory-sourced textures read from the pointer and size given in the description. The bytes
    // must still be there when create_resources runs.
    bytes = static_cast<const u8*>(field<const void*>(state.file_data_field, ref));
    size = field<u32>(state.file_size_field, ref);
  }
  TextureDescription texture;
  const char* reason = nullptr;
  // A null pointer (for example, a Memory record with no data) is reported as "no data".
  if (!bytes || !read_dds(bytes, size, texture, &reason))
  {
    LB_WARNING("Failed to load image '%s': %s", name, reason ? reason : "no data");
    return false;
  }

  VkImageType type = VK_IMAGE_TYPE_2D;
  VkImageViewType view_type = VK_IMAGE_VIEW_TYPE_2D;
  VkImageCreateFlags flags = 0;
  u32 layers = 1;
  // 1D textures are uploaded as 2D images. Cubes become 6-layer, cube-compatible 2D images. Every
  // other target is refused, and the record gets the fallback.
  switch (texture.target)
  {
  case TextureTarget::Texture1D:
  case TextureTarget::Texture2D:
    break;
  case TextureTarget::Texture3D:
    type = VK_IMAGE_TYPE_3D;
    view_type = VK_IMAGE_VIEW_TYPE_3D;
    break;
  case TextureTarget::Cube:
    view_type = VK_IMAGE_VIEW_TYPE_CUBE;
    flags = VK_IMAGE_CREATE_CUBE_COMPATIBLE_BIT;
    layers = 6;
    break;
  default:
    LB_WARNING("Image '%s' is a %s texture, which is not uploaded!", name,
               texture_target_name(texture.target));
    return false;
  }
  // Textures are always created with optimal tiling, so a format that cannot be sampled that way
  // is refused here rather than tried as linear.
  if (!(format_features(texture.format, VK_IMAGE_TILING_OPTIMAL) & VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT))
  {
    LB_ERROR("Image format '%s' does not support optimal tiling.", vulkan_format_name(texture.format));
    return false;
  }

  // The record's fields are replaced by what the file says, so get_extent, get_layers and
  // get_mip_levels report the real texture. Registration left them as placeholders.
  field<glm::uvec3>(state.extent_field, ref) = {texture.width, texture.height,
                                                type == VK_IMAGE_TYPE_3D ? texture.depth : 1u};
  field<u32>(state.mips_field, ref) = texture.mip_levels;
  field<u32>(state.layers_field, ref) = layers;
  // Usage becomes sampled only, replacing the attachment | sampled set at registration, so the
  // image is only written to the sampled-image array.
  field<u8>(state.usage_field, ref) = ImageUsage::sampled;
  // When no engine format matches, the field keeps its old value. get_format still reports the
  // real format, because it prefers the Vulkan format stored in the GPU objects.
  if (Format engine_format; format_from_vulkan(texture.format, engine_format))
    field<u8>(state.format_field, ref) = static_cast<u8>(engine_format);

  TextureUpload upload;
  VkBufferCreateInfo staging_info{};
  staging_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  // The staging buffer holds only the pixel payload, starting at data_offset in the file, not the
  // file header.
  staging_info.size = texture.data_size;
  staging_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  staging_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  GpuAllocationResult staged;
  if (!GpuMemoryManager::create_buffer(MemoryKind::upload, staging_info, upload.staging, staged, name))
    return false;
  upload.allocation = staged.allocation;
  // Queued before the mapping check, so even a buffer that could not be mapped is destroyed and
  // freed by create_resources.
  uploads.push_back(upload);
  if (!staged.mapped)
    return false;
  std::memcpy(staged.mapped, bytes + texture.data_offset, texture.data_size);
  GpuMemoryManager::flush(staged.allocation);

  VkImageCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  info.flags = flags;
  info.imageType = type;
  info.format = texture.format;
  info.extent = {texture.width, texture.height, type == VK_IMAGE_TYPE_3D ? texture.depth : 1u};
  info.mipLevels = texture.mip_levels;
  info.arrayLayers = layers;
  info.samples = VK_SAMPLE_COUNT_1_BIT;
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  // Transfer source as well: screenshots and tools copy any image by name, textures included.
  info.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (!create_image_object(ref, info))
    return false;
  GpuObjects& objects = gpu(ref);
  objects.view_type = view_type;

  Array<VkBufferImageCopy> regions;
  // Each face and level gets one copy region, with the face used as the array layer, so a cube
  // with 10 levels gives 60 regions.
  for (u32 face = 0; face < texture.faces; ++face)
  {
    for (u32 level = 0; level < texture.mip_levels; ++level)
    {
      const TextureSubresource& part = texture.subresource(0, face, level);
      VkBufferImageCopy region{};
      // Subresource offsets are relative to the start of the file, while the staging buffer begins
      // at data_offset. Hence the subtraction.
      region.bufferOffset = part.offset - texture.data_offset;
      region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, face, 1};
      region.imageExtent = {part.width, part.height, type == VK_IMAGE_TYPE_3D ? part.depth : 1u};
      regions.push_back(region);
    }
  }
  // The first texture of a create_resources call begins the shared immediate submission. Later
  // ones record into the same command buffer, which create_resources ends once.
  if (!command_buffer)
    command_buffer = RenderSystem::begin_immediate_submission();
  // Moves from UNDEFINED, discarding contents, to transfer destination over all levels and layers.
  // The second barrier then makes the image readable by fragment and compute shaders.
  Helper::image_barrier(command_buffer, objects.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, texture.mip_levels,
                        layers);
  vkCmdCopyBufferToImage(command_buffer, upload.staging, objects.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                         static_cast<u32>(regions.size()), regions.data());
  Helper::image_barrier(command_buffer, objects.image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                        texture.mip_levels, layers);

  // No mutable sRGB or UNORM views for textures. They are not created with the mutable-format
  // flag.
  create_views(ref, false);
  publish(ref);
  return true;
}

// Releases everything the record owns and resets its GPU objects, so create_resources will treat
// the record as having no image.
void free_gpu_objects(Ref ref)
{
  GpuObjects& objects = gpu(ref);
  const u8 usage = field<u8>(state.usage_field, ref);
  u8& flags = field<u8>(state.flags_field, ref);
  // Swapchain images and borrowed fallback handles belong to someone else.
  if ((usage & ImageUsage::not_owned) || (flags & Flags::uses_fallback))
  {
    // Nothing is destroyed. The handles are only forgotten, and the uses_fallback flag is cleared
    // so a later creation can give the record its own image.
    objects = GpuObjects{};
    flags &= static_cast<u8>(~Flags::uses_fallback);
    return;
  }
  // Destruction is deferred, so frames still in flight keep valid views and images until the
  // render system frees them.
  const Name view_type = LB_NAME("VkImageView");
  RenderSystem::enqueue_deferred_destroy(view_type, objects.view);
  RenderSystem::enqueue_deferred_destroy(view_type, objects.srgb_view);
  RenderSystem::enqueue_deferred_destroy(view_type, objects.unorm_view);
  if (objects.subresource_views)
  {
    const size_t count = size_t(field<u32>(state.layers_field, ref)) * field<u32>(state.mips_field, ref);
    for (size_t i = 0; i < count; ++i)
      RenderSystem::enqueue_deferred_destroy(view_type, objects.subresource_views[i]);
    Core::Memory::free(Core::Memory::main_heap(), objects.subresource_views);
  }
  RenderSystem::enqueue_deferred_destroy(LB_NAME("VkImage"), objects.image);
  if (objects.allocation.valid())
    GpuMemoryManager::free(objects.allocation, false);
  // The index is not pushed back at once but retired at age 0. return_retired_indices recycles it
  // once the in-flight frames no longer name the old view.
  if (objects.bindless_index != Bindless::no_index)
  {
    state.retired_indices.push_back(objects.bindless_index);
    state.retired_ages.push_back(0);
  }
  objects = GpuObjects{};
}

// Frame start: retired indices return to the stack at the third frame start after their release,
// as deferred destruction frees the views they named.
void return_retired_indices(VkCommandBuffer, u32)
{
  // Entries are compacted in place: old enough indices go back to the stack, and the rest move
  // down with their age increased by one. The unused parameters only match the frame start
  // callback signature.
  size_t kept = 0;
  for (size_t i = 0; i < state.retired_indices.size(); ++i)
  {
    if (state.retired_ages[i] > 1)
    {
      Bindless::push_index(state.indices, state.retired_indices[i]);
      continue;
    }
    state.retired_indices[kept] = state.retired_indices[i];
    state.retired_ages[kept] = u8(state.retired_ages[i] + 1);
    ++kept;
  }
  state.retired_indices.resize(kept);
  state.retired_ages.resize(kept);
}

// A 64 x 64 magenta and black checkerboard: impossible to mistake for intended content.
void create_fallback()
{
  // Made through the usual record path. This only works because init sets initialized before
  // calling create_fallback.
  ImageDescription description;
  description.name = Name("checkerboard");
  description.format = Format::R8G8B8A8Unorm;
  description.usage = ImageUsage::sampled | ImageUsage::keep_2d;
  description.extent = {checkerboard_size, checkerboard_size, 1};
  state.fallback = create_image(description);
  create_resources(&state.fallback, 1);
  const VkImage image = get_image(state.fallback);
  // Without an image, records that fail to load later get the flag but empty handles, because
  // use_fallback borrows from whatever the fallback holds.
  if (!image)
    return;

  Array<u8> pixels(size_t(checkerboard_size) * checkerboard_size * 4);
  for (u32 y = 0; y < checkerboard_size; ++y)
  {
    for (u32 x = 0; x < checkerboard_size; ++x)
    {
      // Squares alternate by the sum of the square coordinates. Texels (0..7, 0..7) fall in square
      // (0, 0) and are magenta; texel (8, 0) falls in square (1, 0) and is black.
      const bool magenta = ((x / checkerboard_square) + (y / checkerboard_square)) % 2 == 0;
      u8* pixel = &pixels[(size_t(y) * checkerboard_size + x) * 4];
      pixel[0] = magenta ? 255 : 0;
      pixel[1] = 0;
      pixel[2] = magenta ? 255 : 0;
      pixel[3] = 255;
    }
  }
  VkBufferCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  info.size = pixels.size();
  info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT;
  info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  VkBuffer staging = VK_NULL_HANDLE;
  GpuAllocationResult result;
  if (!GpuMemoryManager::create_buffer(MemoryKind::upload, info, staging, result, "checkerboard") ||
      !result.mapped)
  {
    // A buffer created but not mapped is still destroyed and freed before returning.
    if (staging)
    {
      vkDestroyBuffer(RenderSystem::get_device(), staging, nullptr);
      GpuMemoryManager::free(result.allocation, true);
    }
    return;
  }
  std::memcpy(result.mapped, pixels.data(), pixels.size());
  GpuMemoryManager::flush(result.allocation);
  // A submission of its own, separate from create_resources' shared one. That call has already
  // ended by the time the checkerboard pixels are recorded.
  const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                        VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {checkerboard_size, checkerboard_size, 1};
  vkCmdCopyBufferToImage(command_buffer, staging, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                        VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT);
  RenderSystem::end_immediate_submission();
  // The staging buffer is destroyed only after the submission that reads it has ended.
  vkDestroyBuffer(RenderSystem::get_device(), staging, nullptr);
  GpuMemoryManager::free(result.allocation, true);
}

// Writes every fixed sampler into binding 0 of the sampler set's only copy (created with one set
// in init). Array element i is sampler i.
void write_fixed_samplers()
{
  const VkDescriptorSet set = Bindless::get_set(Bindless::SetKind::Samplers, 0);
  if (!set)
    return;
  VkDescriptorImageInfo infos[Samplers::sampler_count];
  for (u32 i = 0; i < Samplers::sampler_count; ++i)
    infos[i] = {Samplers::get_samplers()[i], VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.dstBinding = 0;
  write.dstArrayElement = 0;
  write.descriptorCount = Samplers::sampler_count;
  write.descriptorType = VK_DESCRIPTOR_TYPE_SAMPLER;
  write.pImageInfo = infos;
  vkUpdateDescriptorSets(RenderSystem::get_device(), 1, &write, 0, nullptr);
}

// "stone.dds" in "media/images/rocks/" -> "stone"; the folder's own prefix is dropped from the
// stored path so loading can put "media/images/" in front again.
void split_texture_path(const std::string& path, const std::string& folder, const std::string& extension,
                        std::string& name, std::string& relative)
{
  // The folder prefix is removed only when the path starts with it. Otherwise the whole path is
  // kept as given.
  relative = path.compare(0, folder.size(), folder) == 0 ? path.substr(folder.size()) : path;
  // Either slash counts, so paths with backslashes still give the bare file name.
  const size_t slash = path.find_last_of("/\\");
  name = slash == std::string::npos ? path : path.substr(slash + 1);
  // The given extension is stripped only when the name is longer than it. Otherwise the last dot
  // ends the name. A leading dot (dot == 0) is kept, so ".hidden" stays ".hidden". "a.b.png" with
  // extension ".dds" gives "a.b".
  if (!extension.empty() && name.size() > extension.size() &&
      name.compare(name.size() - extension.size(), extension.size(), extension) == 0)
    name.resize(name.size() - extension.size());
  else if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0)
    name.resize(dot);
}
} // namespace

// Registers the storage, declares the fields, creates the bindless sets, and then makes the
// fallback. Calling it again does nothing.
void init()
{
  if (state.initialized)
    return;
  LB_INFO("Initializing Image Manager...");
  // The flags column index is filled in by add_field below, so the registry is given a pointer to
  // the member rather than its value.
  const u8 id = Core::register_resource_storage(LB_NAME("Image"), state.storage, &state.flags_field);

  using Core::FieldFlags::not_serialized;
  Core::ComponentStorage& storage = state.storage;
  Core::init_storage(storage, LB_NAME("Image"), id, false);
  state.name_field = Core::add_field(storage, "Name", "name", Name(), not_serialized);
  // The default column values here are what a record holds before create_image overwrites them.
  state.flags_field = Core::add_field(storage, "undefined", nullptr, u8(0), not_serialized);
  state.data_source_field = Core::add_field(storage, "DataSource", "name", Name(), not_serialized);
  state.memory_kind_field = Core::add_field(storage, "undefined", nullptr, u32(1), not_serialized);
  state.source_field = Core::add_field(storage, "undefined", nullptr, u8(ImageSource::None), not_serialized);
  state.format_field =
      Core::add_field(storage, "undefined", nullptr, u8(Format::R32G32B32A32SFloat), not_serialized);
  state.usage_field = Core::add_field(storage, "undefined", nullptr, u8(0), not_serialized);
  state.extent_field = Core::add_field(storage, "undefined", nullptr, glm::uvec3(0, 0, 1), not_serialized);
  state.layers_field = Core::add_field(storage, "undefined", nullptr, u32(1), not_serialized);
  state.mips_field = Core::add_field(storage, "undefined", nullptr, u32(1), not_serialized);
  state.layout_field = Core::add_field(storage, "undefined", nullptr, u32(0), not_serialized);
  state.file_data_field =
      Core::add_field(storage, "undefined", nullptr, static_cast<const void*>(nullptr), not_serialized);
  state.file_size_field = Core::add_field(storage, "undefined", nullptr, u32(0), not_serialized);
  state.file_name_field = Core::add_field(storage, "undefined", nullptr, Name(), not_serialized);

  // The sampler set has a single copy, while the image and storage image sets have one copy per
  // frame in flight, matching the per-frame pending lists.
  Bindless::create_set(Bindless::SetKind::Samplers, Samplers::sampler_count, 1);
  Bindless::create_set(Bindless::SetKind::Images, Bindless::max_resources, RenderSystem::frames_in_flight);
  Bindless::create_set(Bindless::SetKind::StorageImages, Bindless::max_resources,
                       RenderSystem::frames_in_flight);
  write_fixed_samplers();
  Bindless::fill_index_stack(state.indices, Bindless::max_resources);
  // Retired bindless indices age once per frame start and return to the stack from there.
  RenderSystem::add_frame_start_callback(&return_retired_indices);
  state.initialized = true;
  // Must follow setting initialized: create_image, create_resources and get_image all return empty
  // before it.
  create_fallback();
}

bool is_initialized()
{
  return state.initialized;
}

// Adds one File record per listed file, named by split_texture_path. Nothing is loaded until
// create_resources. Returns 0 before init.
u32 register_texture_files(const char* folder, const char* extension)
{
  if (!state.initialized)
    return 0;
  LB_INFO("Registering images...");
  Core::Log::indent();
  Array<Core::FileListingEntry> listing;
  Core::list_files(folder, extension, listing, Core::SourceFlags::resources);
  u32 added = 0;
  for (const Core::FileListingEntry& entry : listing)
  {
    std::string name;
    std::string relative;
    split_texture_path(std::string(entry.path.c_str()), folder, extension ? extension : "", name, relative);
    // A name already taken, by an earlier file or another record, keeps its first owner, and this
    // file is skipped without a message.
    if (name.empty() || find(Name(name.c_str())).valid())
      continue;
    ImageDescription description;
    description.name = Name(name.c_str());
    description.source = ImageSource::File;
    description.memory_kind = 1;
    // The format, usage and zero extent are placeholders: create_texture replaces them with what
    // the file declares.
    description.format = Format::R32G32B32A32SFloat;
    description.usage = ImageUsage::attachment | ImageUsage::sampled;
    description.extent = {0, 0, 0};
    description.file_name = Name(relative.c_str());
    description.data_source = entry.data_source;
    const Ref image = create_image(description);
    if (!image.valid())
      continue;
    // Files from the "base" data source are marked with from_base.
    if (entry.data_source == LB_NAME("base"))
      field<u8>(state.flags_field, image) |= Flags::from_base;
    LB_INFO("Registered Image '%s'...", name.c_str());
    ++added;
  }
  Core::Log::unindent();
  return added;
}

// Returns invalid before init or when the storage has no free record. The record has no Vulkan
// objects until create_resources.
Ref create_image(const ImageDescription& description)
{
  if (!state.initialized)
    return Core::invalid_ref;
  const Ref image = Core::create_object(state.storage, Core::invalid_ref);
  if (!image.valid())
  {
    LB_ERROR("No image record left for '%s'!", description.name.text());
    return image;
  }
  // A reused slot may still hold GPU objects from an earlier record, so they are reset before the
  // record is filled.
  gpu(image) = GpuObjects{};
  field<Name>(state.name_field, image) = description.name;
  field<Name>(state.data_source_field, image) = description.data_source;
  field<u32>(state.memory_kind_field, image) = description.memory_kind;
  field<u8>(state.source_field, image) = static_cast<u8>(description.source);
  field<u8>(state.format_field, image) = static_cast<u8>(description.format);
  field<u8>(state.usage_field, image) = description.usage;
  field<glm::uvec3>(state.extent_field, image) = description.extent;
  field<u32>(state.layers_field, image) = description.layers;
  field<u32>(state.mips_field, image) = description.mip_levels;
  field<u32>(state.layout_field, image) = static_cast<u32>(description.layout);
  field<const void*>(state.file_data_field, image) = description.file_data;
  field<u32>(state.file_size_field, image) = description.file_size;
  field<Name>(state.file_name_field, image) = description.file_name;
  return image;
}

void destroy_image(Ref image)
{
  if (!live(image))
    return;
  // GPU objects are released while the record is still live, because free_gpu_objects reads its
  // usage, flags, layers and mips fields.
  destroy_resources(&image, 1);
  Core::destroy_object(state.storage, image);
  // Destroying the fallback clears the handle, so later failures only get the flag and empty
  // handles.
  if (image == state.fallback)
    state.fallback = Core::invalid_ref;
}

// Records that are dead or already have an image are skipped, so calling this twice creates
// nothing new. Records with no source are left untouched.
void create_resources(const Ref* images, u32 count)
{
  if (!state.initialized)
    return;
  Array<TextureUpload> uploads;
  Array<Ref> failed;
  VkCommandBuffer command_buffer = VK_NULL_HANDLE;
  for (u32 i = 0; i < count; ++i)
  {
    const Ref ref = images[i];
    if (!live(ref) || gpu(ref).image != VK_NULL_HANDLE)
      continue;
    switch (static_cast<ImageSource>(field<u8>(state.source_field, ref)))
    {
    case ImageSource::File:
    case ImageSource::Memory:
      if (!create_texture(ref, uploads, command_buffer))
        failed.push_back(ref);
      break;
    case ImageSource::Described:
      create_described(ref);
      break;
    default:
      break;
    }
  }
  // The single submission covering every texture upload ends before any staging buffer is
  // destroyed, since the copies read from them.
  if (command_buffer)
    RenderSystem::end_immediate_submission();
  // Staging buffers of failed textures are freed here too, because create_texture queues each one
  // as soon as it is created.
  for (TextureUpload& upload : uploads)
  {
    vkDestroyBuffer(RenderSystem::get_device(), upload.staging, nullptr);
    GpuMemoryManager::free(upload.allocation, true);
  }
  for (Ref ref : failed)
  {
    // An image made before the failure (a later step refused) is released before the fallback
    // takes its place.
    if (gpu(ref).image)
      free_gpu_objects(ref);
    use_fallback(ref);
  }
}

// Walks the dense positions and collects every live record still without a VkImage. This includes
// described images skipped earlier for a zero extent.
void create_missing_resources()
{
  if (!state.initialized)
    return;
  Array<Ref> missing;
  for (u32 position = 0; position < Core::active_count(state.storage); ++position)
  {
    const Ref ref = Core::handle_at(state.storage, position);
    if (gpu(ref).image == VK_NULL_HANDLE)
      missing.push_back(ref);
  }
  create_resources(missing.data(), static_cast<u32>(missing.size()));
}

// Releases the GPU objects but keeps the records, so create_resources can build them again.
void destroy_resources(const Ref* images, u32 count)
{
  if (!state.initialized)
    return;
  for (u32 i = 0; i < count; ++i)
  {
    if (live(images[i]))
      free_gpu_objects(images[i]);
  }
}

// Ignored for dead records and for records showing the fallback. The copy itself only happens in
// record_queued_copies.
void queue_copy_from_buffer(Ref image, Ref buffer)
{
  if (!live(image) || (field<u8>(state.flags_field, image) & Flags::uses_fallback))
    return;
  // Clears are recorded after copies: a clear still queued for an image the copy fills entirely
  // (one level, one layer) would wipe the new content, so it is dropped.
  if (field<u32>(state.mips_field, image) == 1 && field<u32>(state.layers_field, image) == 1)
  {
    state.queued_clears.erase(std::remove_if(state.queued_clears.begin(), state.queued_clears.end(),
                                             [image](const Clear& clear) { return clear.image == image; }),
                              state.queued_clears.end());
  }
  state.queued_copies.push_back({image, buffer});
}

// Queued clears of the same image are not merged, so two calls clear it twice.
void queue_clear(Ref image, VkImageLayout layout)
{
  if (live(image) && !(field<u8>(state.flags_field, image) & Flags::uses_fallback))
    state.queued_clears.push_back({image, layout});
}

// Backbuffer records are named "Backbuffer0", "Backbuffer1" and so on, and are reused across
// swapchain rebuilds. The images and views are borrowed: not_owned keeps free_gpu_objects from
// destroying them.
void register_swapchain_images(const VkImage* images, const VkImageView* views, u32 count, VkFormat format,
                               VkExtent2D extent)
{
  if (!state.initialized)
    return;
  char name[32];
  for (u32 i = 0; i < count; ++i)
  {
    std::snprintf(name, sizeof(name), "Backbuffer%u", i);
    Ref ref = find(Name(name));
    if (!ref.valid())
    {
      ImageDescription description;
      description.name = Name(name);
      description.source = ImageSource::None;
      // No source, so create_resources and create_missing_resources never create an image for
      // these records on their own.
      description.usage = ImageUsage::not_owned | ImageUsage::attachment;
      ref = create_image(description);
      if (!ref.valid())
        continue;
    }
    if (Format engine_format; format_from_vulkan(format, engine_format))
      field<u8>(state.format_field, ref) = static_cast<u8>(engine_format);
    field<glm::uvec3>(state.extent_field, ref) = {extent.width, extent.height, 1};
    GpuObjects& objects = gpu(ref);
    // Earlier borrowed handles are simply forgotten. Only the image, view and format are set, so
    // these records have no per-subresource views and no bindless index.
    objects = GpuObjects{};
    objects.image = images[i];
    objects.view = views[i];
    objects.format = format;
  }
  // Images the new swapchain does not have any more.
  for (u32 i = count;; ++i)
  {
    // Destroys the records from Backbuffer<count> upward until a name is missing. With 3 old
    // images and 2 new ones, Backbuffer2 is destroyed and the search stops at Backbuffer3.
    std::snprintf(name, sizeof(name), "Backbuffer%u", i);
    const Ref ref = find(Name(name));
    if (!ref.valid())
      break;
    destroy_image(ref);
  }
}

// Returns invalid before init and for an invalid name.
Ref find(Name name)
{
  if (!state.initialized || !name.valid())
    return Core::invalid_ref;
  return Core::find_by_name(state.storage, state.name_field, name);
}

Ref resolve(NamedRef& reference)
{
  // The cached handle is trusted only when it is live, slot-based (a dense position can move) and
  // still carries the same name. Otherwise the name is looked up again and cached, even when the
  // lookup fails.
  if (live(reference.ref) && !reference.ref.is_dense() &&
      field<Name>(state.name_field, reference.ref) == reference.name)
    return reference.ref;
  reference.ref = find(reference.name);
  return reference.ref;
}

Ref get_fallback()
{
  return state.fallback;
}
bool is_live(Ref image)
{
  return live(image);
}

VkImage get_image(Ref image)
{
  return live(image) ? gpu(image).image : VK_NULL_HANDLE;
}
VkImageView get_view(Ref image)
{
  return live(image) ? gpu(image).view : VK_NULL_HANDLE;
}
VkImageView get_srgb_view(Ref image)
{
  return live(image) ? gpu(image).srgb_view : VK_NULL_HANDLE;
}
VkImageView get_unorm_view(Ref image)
{
  return live(image) ? gpu(image).unorm_view : VK_NULL_HANDLE;
}
VkImageView get_attachment_view(Ref image)
{
  // Framebuffer attachment views must cover a single level (and here a single layer), so images
  // with several levels or layers use their layer 0, level 0 view.
  return get_mip_levels(image) > 1 || get_layers(image) > 1 ? get_subresource_view(image, 0, 0)
                                                            : get_view(image);
}

// Returns null for dead records, for records with no per-subresource views (borrowed or swapchain
// images), and for an out-of-range layer or level.
VkImageView get_subresource_view(Ref image, u32 layer, u32 level)
{
  if (!live(image) || !gpu(image).subresource_views)
    return VK_NULL_HANDLE;
  const u32 layers = field<u32>(state.layers_field, image);
  const u32 levels = field<u32>(state.mips_field, image);
  if (layer >= layers || level >= levels)
    return VK_NULL_HANDLE;
  return gpu(image).subresource_views[size_t(layer) * levels + level];
}
VkImageViewType get_view_type(Ref image)
{
  return live(image) ? gpu(image).view_type : VK_IMAGE_VIEW_TYPE_2D;
}
VkImageType get_image_type(Ref image)
{
  return live(image) ? gpu(image).image_type : VK_IMAGE_TYPE_2D;
}
VkImageTiling get_tiling(Ref image)
{
  return live(image) ? gpu(image).tiling : VK_IMAGE_TILING_OPTIMAL;
}
VkFormat get_format(Ref image)
{
  if (!live(image))
    return VK_FORMAT_UNDEFINED;
  const VkFormat format = gpu(image).format;
  // Before creation, and for swapchain images created without a format, the format comes from the
  // engine format field, so described images can be queried early.
  return format != VK_FORMAT_UNDEFINED ? format : to_vulkan(field<u8>(state.format_field, image));
}
glm::uvec3 get_extent(Ref image)
{
  return live(image) ? field<glm::uvec3>(state.extent_field, image) : glm::uvec3(0);
}
u32 get_layers(Ref image)
{
  return live(image) ? field<u32>(state.layers_field, image) : 0;
}
u32 get_mip_levels(Ref image)
{
  return live(image) ? field<u32>(state.mips_field, image) : 0;
}
u32 get_bindless_index(Ref image)
{
  return live(image) ? gpu(image).bindless_index : Bindless::no_index;
}
u8 get_usage(Ref image)
{
  return live(image) ? field<u8>(state.usage_field, image) : 0;
}
u8 get_flags(Ref image)
{
  return flags_of(image);
}
Name get_name(Ref image)
{
  return live(image) ? field<Name>(state.name_field, image) : Name();
}
u64 get_uuid(Ref image)
{
  return live(image) ? field<u64>(Core::uuid_field, image) : 0;
}
u32 active_count()
{
  return state.initialized ? count_active() : 0;
}
u32 free_bindless_index_count()
{
  return Bindless::free_index_count(state.indices);
}

// Each copy fills only level 0, layer 0 with the whole extent. Copies whose image or buffer is
// gone are dropped; the list is emptied either way.
void record_queued_copies(VkCommandBuffer command_buffer)
{
  for (const BufferCopy& copy : state.queued_copies)
  {
    const VkImage image = get_image(copy.image);
    const VkBuffer buffer = ResourcesBuffer::get_buffer(copy.buffer);
    if (!image || !buffer)
      continue;
    const GpuObjects& objects = gpu(copy.image);
    const glm::uvec3 extent = field<glm::uvec3>(state.extent_field, copy.image);
    u64 needed = 0;
    // A format whose level size cannot be computed is reported the same way as a buffer that is
    // too small, and that copy is skipped.
    if (!get_level_byte_size(objects.format, extent.x, extent.y, extent.z, needed) ||
        needed > ResourcesBuffer::get_size(copy.buffer))
    {
      LB_WARNING("Buffer '%s' is too small to fill image '%s'!",
                 ResourcesBuffer::get_name(copy.buffer).text(), name_of(copy.image));
      continue;
    }
    const VkImageAspectFlags aspect = aspect_of(objects.format);
    const u32 levels = field<u32>(state.mips_field, copy.image);
    const u32 layers = field<u32>(state.layers_field, copy.image);
    // The old content is replaced, so its layout does not matter; an image filled again (voxel
    // images after every rebuild) must still wait for the shaders of earlier frames that read it.
    Helper::image_barrier(command_buffer, image, aspect, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                          VK_PIPELINE_STAGE_TRANSFER_BIT, levels, layers);
    VkBufferImageCopy region{};
    region.imageSubresource = {aspect, 0, 0, 1};
    region.imageExtent = {extent.x, extent.y, extent.z};
    vkCmdCopyBufferToImage(command_buffer, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
    Helper::image_barrier(command_buffer, image, aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                          VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_ACCESS_SHADER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                          levels, layers);
  }
  state.queued_copies.clear();
}

// Zeroes every queued image over all its levels and layers, then moves it to the layout given with
// the clear. Dropped images are skipped, and the list is emptied either way.
void record_queued_clears(VkCommandBuffer command_buffer)
{
  for (const Clear& clear : state.queued_clears)
  {
    const VkImage image = get_image(clear.image);
    if (!image)
      continue;
    const GpuObjects& objects = gpu(clear.image);
    const VkImageAspectFlags aspect = aspect_of(objects.format);
    const u32 levels = field<u32>(state.mips_field, clear.image);
    const u32 layers = field<u32>(state.layers_field, clear.image);
    // From UNDEFINED, because the contents are about to be cleared. The wait starts at the top of
    // the pipe, unlike the copy path, which waits for earlier shader reads.
    Helper::image_barrier(command_buffer, image, aspect, VK_IMAGE_LAYOUT_UNDEFINED,
                          VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT,
                          VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, levels, layers);
    const VkImageSubresourceRange range{aspect, 0, levels, 0, layers};
    // The aspect decides which clear command applies: colour images get all-zero colour, and depth
    // images get depth 0.0 with stencil 0.
    if (aspect & VK_IMAGE_ASPECT_COLOR_BIT)
    {
      const VkClearColorValue zero{};
      vkCmdClearColorImage(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1, &range);
    }
    else
    {
      const VkClearDepthStencilValue zero{0.0f, 0};
      vkCmdClearDepthStencilImage(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &zero, 1,
                                  &range);
    }
    // The access mask and stage mask for the target layout come from layout_use, so later users of
    // that layout wait for the clear.
    const Helper::LayoutUse use = Helper::layout_use(clear.layout);
    Helper::image_barrier(command_buffer, image, aspect, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, clear.layout,
                          VK_ACCESS_TRANSFER_WRITE_BIT, use.access, VK_PIPELINE_STAGE_TRANSFER_BIT,
                          use.stages, levels, layers);
  }
  state.queued_clears.clear();
}

// Writes the queued images into this frame's bindless sets only. The other frames' lists keep
// their own copies of the same entries until their turn.
void write_pending_descriptors(u32 frame)
{
  Array<Ref>& pending = state.pending_writes[frame];
  if (pending.empty())
    return;
  const VkDescriptorSet images = Bindless::get_set(Bindless::SetKind::Images, frame);
  const VkDescriptorSet storage_images = Bindless::get_set(Bindless::SetKind::StorageImages, frame);
  Array<VkDescriptorImageInfo> infos;
  Array<VkWriteDescriptorSet> writes;
  // Room for two writes per image, reserved up front so push_back never reallocates. Every write's
  // pImageInfo points into `infos` until vkUpdateDescriptorSets.
  infos.reserve(pending.size() * 2);
  writes.reserve(pending.size() * 2);
  for (Ref ref : pending)
  {
    // Images destroyed since they were queued are skipped; recreated ones publish what they have now.
    if (!live(ref) || (field<u8>(state.flags_field, ref) & Flags::uses_fallback))
      continue;
    const GpuObjects& objects = gpu(ref);
    // Records with no view (a creation that failed, or swapchain images) or no bindless index are
    // skipped; their entries are dropped with the list.
    if (!objects.view || objects.bindless_index == Bindless::no_index)
      continue;
    const u8 usage = field<u8>(state.usage_field, ref);
    const auto add = [&](VkDescriptorSet set, VkDescriptorType type, VkImageLayout layout)
    {
      if (!set)
        return;
      infos.push_back({VK_NULL_HANDLE, objects.view, layout});
      VkWriteDescriptorSet write{};
      write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
      write.dstSet = set;
      write.dstBinding = 0;
      write.dstArrayElement = objects.bindless_index;
      write.descriptorCount = 1;
      write.descriptorType = type;
      // This pointer is only valid because of the reservation above.
      write.pImageInfo = &infos.back();
      writes.push_back(write);
    };
    // An image with both sampled and storage usage gets the same index in both arrays, each with
    // its own layout.
    if (usage & ImageUsage::sampled)
      add(images, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
    if (usage & ImageUsage::storage)
      add(storage_images, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, VK_IMAGE_LAYOUT_GENERAL);
  }
  if (!writes.empty())
    vkUpdateDescriptorSets(RenderSystem::get_device(), static_cast<u32>(writes.size()), writes.data(), 0,
                           nullptr);
  // The list is emptied even for skipped entries. A record that publishes again later is queued
  // anew.
  pending.clear();
}
} // namespace Lumbra::Renderer::ResourcesImage
