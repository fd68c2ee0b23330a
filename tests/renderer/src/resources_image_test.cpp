// The image manager on the real device: image and view dimensions of described images, the
// three views of mutable BGRA targets, DDS files written here and registered from a data source
// (2D with mips, cube, 3D) read back texel for texel, broken files falling back to
// "checkerboard", queued buffer-to-image copies and clears, and bindless indices of destroyed
// images held back while frames in flight may read them.
#include "renderer/src/resources_image.h"

#include "core/file_system.h"
#include "renderer/src/bindless.h"
#include "renderer/src/dds_reader.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "tests/renderer/src/render_test_environment.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

namespace Lumbra::Test
{
namespace
{
using namespace Renderer;
using Core::Name;
using Core::Ref;

// Pairs the two calls every test here makes: create_image returns the handle, and
// create_resources, given a pointer and a count of 1, makes the device objects that get_image and
// the views then report. Layers and mips default to 1.
Ref make_image(const char* name, Format format, u8 usage, glm::uvec3 extent, u32 layers = 1, u32 mips = 1)
{
  ImageDescription description;
  description.name = Name(name);
  description.format = format;
  description.usage = usage;
  description.extent = extent;
  description.layers = layers;
  description.mip_levels = mips;
  const Ref image = ResourcesImage::create_image(description);
  ResourcesImage::create_resources(&image, 1);
  return image;
}

// Checks optimal-tiling features only, and every requested bit must be present, not just one of
// them; for example, asking for STORAGE_IMAGE_BIT passes only if the format can be a storage image
// in optimal tiling.
bool supports(VkFormat format, VkFormatFeatureFlags features)
{
  VkFormatProperties properties{};
  vkGetPhysicalDeviceFormatProperties(RenderSystem::get_physical_device(), format, &properties);
  return (properties.optimalTilingFeatures & features) == features;
}

// Copies one level of one layer into a new read-back buffer through an immediate submission and
// returns its bytes. The image is shader-read-only before and after.
std::vector<u8> read_back(Ref image, u32 layer, u32 level, u32 bytes)
{
  // The caller sizes the buffer to exactly one level of one layer; a 16 x 8 RGBA8 level 0 needs 16
  // * 8 * 4 = 512 bytes.
  ReadbackBuffer target(bytes);
  const VkImage handle = ResourcesImage::get_image(image);
  const glm::uvec3 extent = ResourcesImage::get_extent(image);
  const u32 levels = ResourcesImage::get_mip_levels(image);
  const u32 layers = ResourcesImage::get_layers(image);
  const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
  // The barrier covers every level and layer, not just the one being read, so the whole image must
  // already be shader-read-only when read_back is called.
  Helper::image_barrier(command_buffer, handle, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                        VK_ACCESS_SHADER_READ_BIT, VK_ACCESS_TRANSFER_READ_BIT,
                        VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, levels, layers);
  VkBufferImageCopy region{};
  // Color aspect, the requested mip level, base layer `layer` and a count of one layer.
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, layer, 1};
  // Each level halves the extent, clamped at 1: a 16 x 8 x 1 image at level 4 gives 16>>4 = 1 and
  // 8>>4 = 0, clamped to 1, so a 1 x 1 x 1 copy. Buffer offset, row length and image height stay
  // zero, so the texels land tightly packed.
  region.imageExtent = {std::max(extent.x >> level, 1u), std::max(extent.y >> level, 1u),
                        std::max(extent.z >> level, 1u)};
  vkCmdCopyImageToBuffer(command_buffer, handle, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, target.handle(), 1,
                         &region);
  // The image goes back to shader-read-only for all levels and layers, which the next read_back
  // and any sampling expect.
  Helper::image_barrier(
      command_buffer, handle, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
      VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
      VK_PIPELINE_STAGE_TRANSFER_BIT,
      VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, levels, layers);
  // The buffer contents are taken only after the submission has been ended.
  RenderSystem::end_immediate_submission();
  return target.bytes();
}

// Each case is made with two mip levels, so that views for level 1 also exist. Height 1 and depth
// 1 give a 1D image unless keep_2d is set. More than one layer turns the 1D or 2D view into an
// array view. A depth above 1, or the volume flag, gives 3D.
TEST(ResourcesImage, DescribedImagesTakeTheirDimensionFromExtentAndUsage)
{
  LB_REQUIRE_RENDER_SYSTEM();
  struct Case
  {
    const char* name;
    u8 usage;
    glm::uvec3 extent;
    u32 layers;
    VkImageType type;
    VkImageViewType view;
  };
  const u8 sampled = ImageUsage::sampled;
  const Case cases[] = {
      {"dimension 1d", sampled, {16, 1, 1}, 1, VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D},
      {"dimension 1d array", sampled, {16, 1, 1}, 3, VK_IMAGE_TYPE_1D, VK_IMAGE_VIEW_TYPE_1D_ARRAY},
      {"dimension kept 2d",
       sampled | ImageUsage::keep_2d,
       {16, 1, 1},
       1,
       VK_IMAGE_TYPE_2D,
       VK_IMAGE_VIEW_TYPE_2D},
      {"dimension 2d", sampled, {16, 2, 1}, 1, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D},
      {"dimension 2d array", sampled, {16, 8, 1}, 4, VK_IMAGE_TYPE_2D, VK_IMAGE_VIEW_TYPE_2D_ARRAY},
      {"dimension 3d", sampled, {8, 8, 4}, 1, VK_IMAGE_TYPE_3D, VK_IMAGE_VIEW_TYPE_3D},
      {"dimension 3d flag",
       sampled | ImageUsage::volume,
       {8, 8, 1},
       1,
       VK_IMAGE_TYPE_3D,
       VK_IMAGE_VIEW_TYPE_3D},
  };
  for (const Case& c : cases)
  {
    // Recreated per case and destroyed at the end of the loop, so each case gets its own bindless
    // slot.
    const Ref image = make_image(c.name, Format::R8G8B8A8Unorm, c.usage, c.extent, c.layers, 2);
    ASSERT_NE(ResourcesImage::get_image(image), VK_NULL_HANDLE) << c.name;
    EXPECT_EQ(ResourcesImage::get_image_type(image), c.type) << c.name;
    EXPECT_EQ(ResourcesImage::get_view_type(image), c.view) << c.name;
    // A bindless index is assigned as soon as the resources exist, for every dimension.
    EXPECT_NE(ResourcesImage::get_bindless_index(image), Bindless::no_index) << c.name;
    // One single-level single-layer view per layer and level.
    const u32 layers = ResourcesImage::get_layers(image);
    for (u32 layer = 0; layer < layers; ++layer)
    {
      for (u32 level = 0; level < 2; ++level)
        EXPECT_NE(ResourcesImage::get_subresource_view(image, layer, level), VK_NULL_HANDLE) << c.name;
    }
    // A layer equal to the layer count is out of range and yields no view instead of failing.
    EXPECT_EQ(ResourcesImage::get_subresource_view(image, layers, 0), VK_NULL_HANDLE) << c.name;
    ResourcesImage::destroy_image(image);
  }
  {
    LogMark mark;
    // A zero width creates no device image but only logs a warning; destroy_image must still
    // accept the handle.
    const Ref empty = make_image("dimension empty", Format::R8G8B8A8Unorm, sampled, {0, 16, 1});
    EXPECT_EQ(ResourcesImage::get_image(empty), VK_NULL_HANDLE);
    EXPECT_TRUE(mark.warned("zero extent"));
    ResourcesImage::destroy_image(empty);
  }
  run_frames(1); // publishes and releases the slots (validation checks the descriptor writes)
}

// Both the sRGB and the UNORM BGRA format get three distinct views (full, sRGB and UNORM) when
// used as attachment plus sampled.
TEST(ResourcesImage, BgraTargetsGetSrgbAndUnormViewsUnlessTheyAreStorage)
{
  LB_REQUIRE_RENDER_SYSTEM();
  const u8 target = ImageUsage::attachment | ImageUsage::sampled;
  for (const Format format : {Format::B8G8R8A8Srgb, Format::B8G8R8A8UNorm})
  {
    const Ref image = make_image("bgra target", format, target, {32, 16, 1});
    const VkImageView full = ResourcesImage::get_view(image);
    const VkImageView srgb = ResourcesImage::get_srgb_view(image);
    const VkImageView unorm = ResourcesImage::get_unorm_view(image);
    EXPECT_NE(full, VK_NULL_HANDLE);
    EXPECT_NE(srgb, VK_NULL_HANDLE);
    EXPECT_NE(unorm, VK_NULL_HANDLE);
    // The three handles must differ, not merely be non-null.
    EXPECT_TRUE(full != srgb && full != unorm && srgb != unorm);
    ResourcesImage::destroy_image(image);
  }
  // Storage use rules out the mutable format: one full view only. sRGB formats rarely support
  // storage; the rule is the same for UNORM.
  const Format storage_format = supports(VK_FORMAT_B8G8R8A8_SRGB, VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT)
                                    ? Format::B8G8R8A8Srgb
                                    : Format::B8G8R8A8UNorm;
  // The UNORM fallback is not assumed to work; if neither format supports storage the test stops
  // here.
  ASSERT_TRUE(supports(to_vulkan(storage_format), VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT));
  const Ref storage = make_image("bgra storage", storage_format, target | ImageUsage::storage, {32, 16, 1});
  EXPECT_NE(ResourcesImage::get_view(storage), VK_NULL_HANDLE);
  EXPECT_EQ(ResourcesImage::get_srgb_view(storage), VK_NULL_HANDLE);
  EXPECT_EQ(ResourcesImage::get_unorm_view(storage), VK_NULL_HANDLE);
  run_frames(1); // the storage descriptor is written into "Global Images (Storage)"
  ResourcesImage::destroy_image(storage);
}

// Both errors must appear, in order: first the format rejection, then the refusal to create the
// image, and nothing else at error level.
TEST(ResourcesImage, UnsupportedUsesAreReportedAndNotCreated)
{
  LB_REQUIRE_RENDER_SYSTEM();
  // A block-compressed format can never be a colour attachment, in either tiling.
  ScopedExpectedErrors errors;
  // Only messages logged after this mark are collected, so errors from earlier tests do not count.
  LogMark mark;
  ImageDescription description;
  description.name = Name("bad attachment");
  description.format = Format::BC1RGBUNorm;
  description.usage = ImageUsage::attachment;
  description.extent = {16, 16, 1};
  const Ref image = ResourcesImage::create_image(description);
  ResourcesImage::create_resources(&image, 1);
  const std::vector<std::string> lines = mark.messages(Core::Log::Kind::Error);
  // Exactly two error lines; a third would mean something else was reported too.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("Color attachment format 'BC1RGBUNorm' not supported!"), std::string::npos)
      << lines[0];
  // The device cannot make such an image at all, so none is asked for (no validation error).
  EXPECT_NE(lines[1].find("Image 'bad attachment' cannot be created"), std::string::npos) << lines[1];
  EXPECT_EQ(ResourcesImage::get_image(image), VK_NULL_HANDLE);
  // The device is idle before the handle is destroyed.
  RenderSystem::wait_idle();
  ResourcesImage::destroy_image(image);
}

// The files of one data-source folder, the working directory for the scope.
struct ImageFolder
{
  // directory is built from folder.path(), which works only because folder is declared before
  // directory; the reverse destruction order restores the working directory before the temporary
  // folder is removed.
  ImageFolder() : directory(folder.path())
  {
    Core::load_data_package("base"); // no package file: the "base" folder serves
  }
  // Paths are relative to the temporary folder under base/media/images, which must already exist
  // (the test creates it first).
  void write(const std::string& file, const std::vector<u8>& bytes)
  {
    ASSERT_TRUE(
        Test::write_file(folder.file("base/media/images/" + file), std::string(bytes.begin(), bytes.end())));
  }
  // Declared first on purpose; see the constructor.
  TempFolder folder;
  ScopedWorkingDirectory directory;
};

// Fills the caller's vector with 1, 2, 3, ... wrapping at 256 as u8, sized by dds_data_size to
// cover all levels, faces and slices. The caller keeps the texels to compare against what the
// device reads back.
std::vector<u8> dds(const DdsWriteDescription& description, std::vector<u8>& texels)
{
  texels.resize(dds_data_size(description));
  std::iota(texels.begin(), texels.end(), u8(1));
  Core::Array<u8> file;
  EXPECT_TRUE(write_dds(description, texels.data(), texels.size(), file));
  return std::vector<u8>(file.begin(), file.end());
}

TEST(ResourcesImage, TextureFilesAreRegisteredLoadedOrReplacedByTheCheckerboard)
{
  LB_REQUIRE_RENDER_SYSTEM();
  ImageFolder folder;
  // Created before any write, since write only writes files.
  std::filesystem::create_directories(folder.folder.file("base/media/images"));

  DdsWriteDescription flat;
  flat.width = 16;
  flat.height = 8;
  // A full chain: 16x8, 8x4, 4x2, 2x1, 1x1, so (128+32+8+2+1) * 4 = 684 texel bytes, with level 4
  // in the last four.
  flat.mip_levels = 5;
  std::vector<u8> flat_texels;
  folder.write("flat.dds", dds(flat, flat_texels));
  DdsWriteDescription cube;
  cube.width = 4;
  cube.height = 4;
  // Six 4 x 4 faces with one level each.
  cube.cube = true;
  std::vector<u8> cube_texels;
  folder.write("sky.dds", dds(cube, cube_texels));
  DdsWriteDescription volume;
  volume.width = 4;
  volume.height = 4;
  volume.depth = 4;
  std::vector<u8> volume_texels;
  folder.write("fog.dds", dds(volume, volume_texels));
  // Calling dds again refills flat_texels with the same values, so comparisons against flat still
  // hold; the file then loses its last byte.
  std::vector<u8> broken = dds(flat, flat_texels);
  broken.resize(broken.size() - 1);
  folder.write("broken.dds", broken);
  // Same as flat but with two layers and a single level; loading it only warns and borrows the
  // fallback.
  DdsWriteDescription array = flat;
  array.layers = 2;
  array.mip_levels = 1;
  std::vector<u8> array_texels;
  folder.write("array.dds", dds(array, array_texels));

  // One registration per .dds file written above.
  EXPECT_EQ(ResourcesImage::register_texture_files(), 5u);
  const char* names[] = {"flat", "sky", "fog", "broken", "array"};
  std::vector<Ref> images;
  for (const char* name : names)
  {
    const Ref image = ResourcesImage::find(Name(name));
    ASSERT_TRUE(image.valid()) << name;
    // Registered files start as attachment plus sampled; after loading, flat reports sampled only.
    EXPECT_EQ(ResourcesImage::get_usage(image), ImageUsage::attachment | ImageUsage::sampled) << name;
    EXPECT_TRUE(ResourcesImage::get_flags(image) & ResourcesImage::Flags::from_base) << name;
    images.push_back(image);
  }
  // Names already known are not registered again, so a second scan adds none.
  EXPECT_EQ(ResourcesImage::register_texture_files(), 0u); // already registered

  LogMark mark;
  // All five load in one call; failures are reported as warnings, not errors.
  ResourcesImage::create_resources(images.data(), static_cast<u32>(images.size()));
  EXPECT_TRUE(mark.warned("Failed to load image 'broken'")) << mark.joined_warnings();
  EXPECT_TRUE(mark.warned("Image 'array'")) << mark.joined_warnings();

  const Ref fallback = ResourcesImage::get_fallback();
  ASSERT_TRUE(fallback.valid());
  // images[3] and images[4] are "broken" and "array"; both share the fallback's bindless index and
  // view rather than owning their own.
  for (const Ref image : {images[3], images[4]})
  {
    EXPECT_TRUE(ResourcesImage::get_flags(image) & ResourcesImage::Flags::uses_fallback);
    EXPECT_EQ(ResourcesImage::get_bindless_index(image), ResourcesImage::get_bindless_index(fallback));
    EXPECT_EQ(ResourcesImage::get_view(image), ResourcesImage::get_view(fallback));
  }

  const Ref flat_image = images[0];
  EXPECT_EQ(ResourcesImage::get_extent(flat_image), glm::uvec3(16, 8, 1));
  EXPECT_EQ(ResourcesImage::get_mip_levels(flat_image), 5u);
  EXPECT_EQ(ResourcesImage::get_usage(flat_image), ImageUsage::sampled);
  EXPECT_EQ(ResourcesImage::get_format(flat_image), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(ResourcesImage::get_view_type(flat_image), VK_IMAGE_VIEW_TYPE_2D);
  // Level 0 is the first 16 x 8 texels; level 4 (1 x 1) the last texel of the file.
  std::vector<u8> level0 = read_back(flat_image, 0, 0, 16 * 8 * 4);
  EXPECT_TRUE(std::equal(level0.begin(), level0.end(), flat_texels.begin()));
  std::vector<u8> level4 = read_back(flat_image, 0, 4, 4);
  EXPECT_TRUE(std::equal(level4.begin(), level4.end(), flat_texels.end() - 4));

  const Ref sky = images[1];
  EXPECT_EQ(ResourcesImage::get_view_type(sky), VK_IMAGE_VIEW_TYPE_CUBE);
  EXPECT_EQ(ResourcesImage::get_layers(sky), 6u);
  // Faces are stored one after another with one level each, so face 5 is the last 4 * 4 * 4 = 64
  // bytes.
  std::vector<u8> face5 = read_back(sky, 5, 0, 4 * 4 * 4);
  EXPECT_TRUE(std::equal(face5.begin(), face5.end(), cube_texels.end() - 4 * 4 * 4));

  const Ref fog = images[2];
  EXPECT_EQ(ResourcesImage::get_view_type(fog), VK_IMAGE_VIEW_TYPE_3D);
  EXPECT_EQ(ResourcesImage::get_extent(fog), glm::uvec3(4, 4, 4));
  // All four 4 x 4 slices, 256 bytes, match the whole file's texels.
  EXPECT_EQ(read_back(fog, 0, 0, 4 * 4 * 4 * 4), volume_texels);

  // A texture held in memory goes the same way.
  const std::vector<u8> in_memory = dds(flat, flat_texels);
  ImageDescription description;
  description.name = Name("in memory");
  description.source = ImageSource::Memory;
  description.file_data = in_memory.data();
  description.file_size = static_cast<u32>(in_memory.size());
  const Ref memory_image = ResourcesImage::create_image(description);
  ResourcesImage::create_resources(&memory_image, 1);
  // The memory source takes the same loading path, so valid data does not fall back.
  EXPECT_FALSE(ResourcesImage::get_flags(memory_image) & ResourcesImage::Flags::uses_fallback);
  level0 = read_back(memory_image, 0, 0, 16 * 8 * 4);
  EXPECT_TRUE(std::equal(level0.begin(), level0.end(), flat_texels.begin()));

  run_frames(1);
  images.push_back(memory_image);
  for (const Ref image : images)
    ResourcesImage::destroy_image(image);
  // The fallback survives the images that borrowed it.
  EXPECT_NE(ResourcesImage::get_image(fallback), VK_NULL_HANDLE);
  // Lets the bindless indices held for the destroyed images come back before the next test.
  run_frames(3);
}

TEST(ResourcesImage, QueuedCopiesAndClearsRunAtTheNextFrameStart)
{
  LB_REQUIRE_RENDER_SYSTEM();
  std::vector<u8> texels(8 * 8 * 4);
  std::iota(texels.begin(), texels.end(), u8(3));
  BufferDescription source_description;
  source_description.name = Name("texels");
  source_description.type = BufferType::Storage;
  source_description.size = static_cast<u32>(texels.size());
  source_description.initial_data = texels.data();
  const Ref source = ResourcesBuffer::create_buffer(source_description);
  // The buffer starts as 3, 4, 5, ..., which is what the copy must reproduce.
  ResourcesBuffer::create_resources(&source, 1);

  const Ref image = make_image("copied", Format::R8G8B8A8Unorm, ImageUsage::sampled, {8, 8, 1});
  // Only queued; nothing is recorded until the next frame starts.
  ResourcesImage::queue_copy_from_buffer(image, source);
  run_frames(1);
  // Waiting makes the frame's copy finish before read_back records its own copy.
  RenderSystem::wait_idle();
  EXPECT_EQ(read_back(image, 0, 0, 8 * 8 * 4), texels);

  // Cleared to zero and left in the layout asked for (shader-read-only here, which read_back expects).
  ResourcesImage::queue_clear(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  run_frames(1);
  RenderSystem::wait_idle();
  EXPECT_EQ(read_back(image, 0, 0, 8 * 8 * 4), std::vector<u8>(8 * 8 * 4, 0));

  // A copy queued after a clear replaces the whole image: the clear, recorded after copies, is dropped.
  ResourcesImage::queue_clear(image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // Both are queued for the same frame start, so the copy's data wins over the clear.
  ResourcesImage::queue_copy_from_buffer(image, source);
  run_frames(1);
  RenderSystem::wait_idle();
  EXPECT_EQ(read_back(image, 0, 0, 8 * 8 * 4), texels);

  ResourcesImage::destroy_image(image);
  // The buffer is destroyed only after the last frame that copied from it.
  ResourcesBuffer::destroy_buffer(source);
}

TEST(ResourcesImage, ADestroyedImagesIndexReturnsAfterTheFramesInFlight)
{
  LB_REQUIRE_RENDER_SYSTEM();
  run_frames(3); // indices released by earlier tests come back first
  // Taken after the earlier releases, so only this test's images change the count.
  const u32 free_before = ResourcesImage::free_bindless_index_count();
  const u8 usage = ImageUsage::sampled | ImageUsage::storage | ImageUsage::volume;
  const Ref image = make_image("retired", Format::R8UInt, usage, {4, 4, 4});
  const u32 index = ResourcesImage::get_bindless_index(image);
  ASSERT_NE(index, Bindless::no_index);
  // The index is held, not freed, while frames in flight may still read it.
  ResourcesImage::destroy_image(image);
  // Both frames' sets still name the old view: a new image gets another index.
  const Ref next = make_image("next", Format::R8UInt, usage, {4, 4, 4});
  EXPECT_NE(ResourcesImage::get_bindless_index(next), index);
  ResourcesImage::destroy_image(next);
  // Both indices are held: the retired one and the one next took and then gave back.
  EXPECT_EQ(ResourcesImage::free_bindless_index_count(), free_before - 2);
  run_frames(2);
  // Two frames later both are still held.
  EXPECT_EQ(ResourcesImage::free_bindless_index_count(), free_before - 2);
  run_frames(1);
  // One more frame returns both, restoring the count.
  EXPECT_EQ(ResourcesImage::free_bindless_index_count(), free_before);
}
} // namespace
} // namespace Lumbra::Test
