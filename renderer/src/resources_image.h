// The image manager: image records (resource type "Image") with their VkImage, views and memory;
// texture files registered from the data sources and loaded from DDS; described images created
// empty; the swapchain images under "Backbuffer%u"; the fallback image "checkerboard"; the
// "Global Samplers", "Global Images" and "Global Images (Storage)" arrays with their deferred
// descriptor writes; and the queued buffer-to-image copies and clears. Main thread only.
#pragma once
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/formats.h"
#include "renderer/src/named_ref.h"

#include <glm/glm.hpp>
#include <vulkan/vulkan.h>

namespace Lumbra::Renderer
{
enum class ImageSource : u8
{
  None = 0,      // GPU objects come from elsewhere (swapchain images)
  File = 1,      // a texture file under "media/images/"
  Memory = 2,    // a texture file image held in memory
  Described = 3, // created empty from the record's description
};

namespace ImageUsage
{
constexpr u8 not_owned = 0x01; // the manager never destroys the VkImage (swapchain images)
constexpr u8 attachment = 0x08;
constexpr u8 sampled = 0x10;
constexpr u8 storage = 0x20;
constexpr u8 keep_2d = 0x40; // 2D even with a height of 1
constexpr u8 volume = 0x80;  // 3D
} // namespace ImageUsage

// What a new record starts with.
struct ImageDescription
{
  Core::Name name;
  ImageSource source = ImageSource::Described;
  u32 memory_kind = 1;
  Format format = Format::R32G32B32A32SFloat;
  u8 usage = 0;
  glm::uvec3 extent{0, 0, 1};
  u32 layers = 1;
  u32 mip_levels = 1;
  VkImageLayout layout = VK_IMAGE_LAYOUT_UNDEFINED; // cleared into this layout after creation (0: none)
  const void* file_data = nullptr; // source Memory: the file image (not owned; alive until creation)
  u32 file_size = 0;
  Core::Name file_name;   // source File: path below "media/images/"
  Core::Name data_source; // the data source the file was found in
};
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::ResourcesImage
{
namespace Flags
{
constexpr u8 from_base = 0x01;     // registered from the "base" data source
constexpr u8 uses_fallback = 0x02; // the file could not be loaded: the record shows "checkerboard"
} // namespace Flags

// Logs "Initializing Image Manager...", registers the resource type "Image", creates the sampler,
// image and storage-image arrays, writes the fixed samplers into "Global Samplers", fills the
// index stack and creates "checkerboard". Needs the device and the samplers.
void init();
bool is_initialized();

// "Registering images...": one File record per file of `folder` with `extension` in the data
// sources, named by the file name without folder and extension. Returns how many were added;
// names that already have a record are skipped.
u32 register_texture_files(const char* folder = "media/images/", const char* extension = ".dds");

// Allocates a record (fresh uuid) with the description's values. Creates no GPU objects.
Core::Ref create_image(const ImageDescription& description);
// Destroys the GPU objects (deferred) and the record.
void destroy_image(Core::Ref image);

// Creates the GPU objects of every listed record by its source; texture uploads of the whole list
// share one immediate submission. A texture that cannot be loaded is warned about and shows the
// fallback image. Records that already have GPU objects are skipped.
void create_resources(const Core::Ref* images, u32 count);
// Creates the GPU objects of every record that has none yet.
void create_missing_resources();
// Hands image, views and memory to deferred destruction (not-owned images keep their image); the
// bindless index is free again at the third frame start, when no frame in flight can read the old
// descriptor. The records stay.
void destroy_resources(const Core::Ref* images, u32 count);

// Copies the whole buffer into mip 0, layer 0 at the next frame start, leaving the image
// shader-read-only; the copy waits for fragment and compute shaders of earlier frames that read
// the image. A clear still queued for a one-level, one-layer image is dropped (the copy replaces
// everything it would have cleared).
void queue_copy_from_buffer(Core::Ref image, Core::Ref buffer);
// Clears the image to 0 at the next frame start and leaves it in `layout`.
void queue_clear(Core::Ref image, VkImageLayout layout);

// Registers or updates the records "Backbuffer0", "Backbuffer1", ... (not owned); records of
// images the swapchain no longer has are destroyed.
void register_swapchain_images(const VkImage* images, const VkImageView* views, u32 count, VkFormat format,
                               VkExtent2D extent);

Core::Ref find(Core::Name name);
Core::Ref resolve(NamedRef& reference);
// The "checkerboard" record.
Core::Ref get_fallback();
bool is_live(Core::Ref image);

// Accessors (null, 0 or Bindless::no_index for dead handles).
VkImage get_image(Core::Ref image);
VkImageView get_view(Core::Ref image);      // over all levels and layers
VkImageView get_srgb_view(Core::Ref image); // mutable BGRA images only
VkImageView get_unorm_view(Core::Ref image);
// The single-level, single-layer view of `layer` and `level`.
VkImageView get_subresource_view(Core::Ref image, u32 layer, u32 level);
// The view a framebuffer draws into: the whole image, or its first level and layer when it has
// mips or layers.
VkImageView get_attachment_view(Core::Ref image);
VkImageViewType get_view_type(Core::Ref image);
VkImageType get_image_type(Core::Ref image);
VkImageTiling get_tiling(Core::Ref image);
VkFormat get_format(Core::Ref image);
glm::uvec3 get_extent(Core::Ref image);
u32 get_layers(Core::Ref image);
u32 get_mip_levels(Core::Ref image);
u32 get_bindless_index(Core::Ref image);
u8 get_usage(Core::Ref image);
u8 get_flags(Core::Ref image);
Core::Name get_name(Core::Ref image);
u64 get_uuid(Core::Ref image);
u32 active_count();
u32 free_bindless_index_count(); // indices of destroyed images count once they are free again

// Frame protocol (called by the render system).
void record_queued_copies(VkCommandBuffer command_buffer);
void record_queued_clears(VkCommandBuffer command_buffer);
void write_pending_descriptors(u32 frame);
} // namespace Lumbra::Renderer::ResourcesImage
