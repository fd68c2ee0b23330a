// Screenshots: the read-back of a render image, the background jobs that convert and encode it,
// and the file names in the per-user folder.
#include "renderer/src/screenshot.h"

#include "core/jobs.h"
#include "core/log.h"
#include "core/platform/files.h"
#include "core/platform/platform.h"
#include "core/settings.h"
#include "renderer/src/formats.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/helper.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_image.h"

#include <glm/gtc/packing.hpp>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#include <tinyexr.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace Lumbra::Renderer::Screenshot
{
namespace
{
using Core::Array;
using Core::Name;
using Core::Ref;

// One screenshot on its way to disk; owned by the job list until it is done and reaped.
struct Job
{
  // The background job group. `is_done` and `wait` on it decide when the Job may be freed.
  Core::Jobs::JobGroup group;
  Array<u8> pixels; // the image's texels as the device stored them
  glm::uvec2 size{0, 0};
  VkFormat texel_format = VK_FORMAT_UNDEFINED;
  FileFormat format = FileFormat::Png;
  float quality = 1.0f;
  std::string path;
  // Set only after the file has been written successfully. The synchronous callers read it after
  // waiting on `group`.
  std::atomic<bool> written{false};
};

// The copies of the presented backbuffer, one read-back buffer per frame in flight.
struct WindowCapture
{
  bool enabled = false;
  // Indexed by frame index modulo frames_in_flight; size and format are kept per slot, so each
  // buffer is remade on its own.
  Ref buffers[RenderSystem::frames_in_flight];
  glm::uvec2 sizes[RenderSystem::frames_in_flight] = {};
  VkFormat formats[RenderSystem::frames_in_flight] = {};
  i32 last_slot = -1; // the slot the last recorded frame copied into
};

struct State
{
  Array<Job*> jobs;
  // Null means `monotonic_milliseconds` stamps the file names.
  MillisecondClock clock = nullptr;
  WindowCapture window;
} state;

u64 monotonic_milliseconds()
{
  return u64(Core::Platform::now_ns() / 1000000);
}

// 0 marks a format screenshots cannot handle; `read_back` and `copy_backbuffer` both refuse those.
u32 bytes_per_texel(VkFormat format)
{
  switch (format)
  {
  case VK_FORMAT_R32G32B32A32_SFLOAT:
    return 16;
  case VK_FORMAT_R16G16B16A16_SFLOAT:
    return 8;
  case VK_FORMAT_R8G8B8A8_UNORM:
  case VK_FORMAT_B8G8R8A8_UNORM:
  case VK_FORMAT_R8G8B8A8_SRGB:
  case VK_FORMAT_B8G8R8A8_SRGB:
    return 4;
  default:
    return 0;
  }
}

float srgb_to_linear(float value)
{
  // The sRGB decode curve. For example, 0.04 is below the threshold, so it becomes 0.04 / 12.92,
  // about 0.0031.
  return value <= 0.04045f ? value / 12.92f : std::pow((value + 0.055f) / 1.055f, 2.4f);
}

// Texels of one of the supported formats to float RGBA.
void convert_to_rgba(const u8* texels, u32 count, VkFormat format, float* out)
{
  // Writes four floats per texel into `out`. `texels` must hold `count` packed texels in `format`,
  // and any format not named in the cases is read as 4 bytes.
  for (u32 i = 0; i < count; ++i, out += 4)
  {
    switch (format)
    {
    case VK_FORMAT_R32G32B32A32_SFLOAT:
      std::memcpy(out, texels + i * 16, 16);
      break;
    case VK_FORMAT_R16G16B16A16_SFLOAT:
    {
      u16 halves[4];
      std::memcpy(halves, texels + i * 8, 8);
      for (u32 c = 0; c < 4; ++c)
        out[c] = glm::unpackHalf1x16(halves[c]);
      break;
    }
    default:
    {
      const u8* texel = texels + i * 4;
      const bool bgra = format == VK_FORMAT_B8G8R8A8_UNORM || format == VK_FORMAT_B8G8R8A8_SRGB;
      const bool srgb = format == VK_FORMAT_R8G8B8A8_SRGB || format == VK_FORMAT_B8G8R8A8_SRGB;
      for (u32 c = 0; c < 4; ++c)
      {
        // For BGRA the colour channels are swapped and alpha stays in place. Output channel 0
        // (red) reads byte 2, channel 2 reads byte 0, and channel 3 reads byte 3.
        const u32 source = (bgra && c < 3) ? 2 - c : c;
        out[c] = float(texel[source]) / 255.0f;
        // Alpha is never decoded; only the colour channels go through the sRGB curve.
        if (srgb && c < 3)
          out[c] = srgb_to_linear(out[c]);
      }
      break;
    }
    }
  }
}

// Alpha is dropped. The image is written as three planes of 32-bit floats, one plane per channel,
// with ZIP compression.
bool encode_exr(const float* rgba, glm::uvec2 size, Array<u8>& encoded)
{
  const size_t count = size_t(size.x) * size.y;
  Array<float> planes(count * 3);
  // Readers expect the channels sorted by name: B, G, R.
  float* channels[3] = {planes.data(), planes.data() + count, planes.data() + 2 * count};
  for (size_t i = 0; i < count; ++i)
  {
    // Plane 0 is named B, so it takes the blue component at offset 2 of each RGBA texel.
    channels[0][i] = rgba[i * 4 + 2];
    channels[1][i] = rgba[i * 4 + 1];
    channels[2][i] = rgba[i * 4 + 0];
  }
  EXRHeader header;
  InitEXRHeader(&header);
  EXRImage image;
  InitEXRImage(&image);
  image.num_channels = 3;
  image.images = reinterpret_cast<unsigned char**>(channels);
  image.width = int(size.x);
  image.height = int(size.y);

  EXRChannelInfo infos[3] = {};
  std::strcpy(infos[0].name, "B");
  std::strcpy(infos[1].name, "G");
  std::strcpy(infos[2].name, "R");
  int pixel_types[3] = {TINYEXR_PIXELTYPE_FLOAT, TINYEXR_PIXELTYPE_FLOAT, TINYEXR_PIXELTYPE_FLOAT};
  int requested_types[3] = {TINYEXR_PIXELTYPE_FLOAT, TINYEXR_PIXELTYPE_FLOAT, TINYEXR_PIXELTYPE_FLOAT};
  header.num_channels = 3;
  header.channels = infos;
  header.pixel_types = pixel_types;
  header.requested_pixel_types = requested_types;
  header.compression_type = TINYEXR_COMPRESSIONTYPE_ZIP;

  const char* error = nullptr;
  unsigned char* memory = nullptr;
  // Returns 0 on failure; `error` then holds a message that is released with
  // `FreeEXRErrorMessage`.
  const size_t bytes = SaveEXRImageToMemory(&image, &header, &memory, &error);
  if (bytes == 0)
  {
    LB_WARNING("Failed to encode the screenshot as EXR: %s", error ? error : "unknown error");
    FreeEXRErrorMessage(error);
    return false;
  }
  encoded.assign(memory, memory + bytes);
  std::free(memory); // tinyexr allocates with malloc
  return true;
}

// stb hands the encoded file over in pieces.
void append_bytes(void* context, void* data, int size)
{
  Array<u8>& encoded = *static_cast<Array<u8>*>(context);
  const auto* bytes = static_cast<const u8*>(data);
  // Each chunk is appended in the order stb delivers it, so `encoded` ends up as the whole file.
  encoded.insert(encoded.end(), bytes, bytes + size);
}

bool encode_8bit(const float* rgba, glm::uvec2 size, FileFormat format, float quality, Array<u8>& encoded)
{
  const size_t count = size_t(size.x) * size.y;
  Array<u8> bytes(count * 4);
  for (size_t i = 0; i < count * 4; ++i)
  {
    const bool alpha = (i & 3) == 3;
    // Colour goes through `linear_to_srgb`, which clamps to [0, 1]; alpha is only clamped. Adding
    // 0.5 rounds to nearest, so 1.0 gives 255.5, which truncates to 255.
    const float value = alpha ? std::clamp(rgba[i], 0.0f, 1.0f) : linear_to_srgb(rgba[i]);
    bytes[i] = u8(value * 255.0f + 0.5f);
  }
  const int width = int(size.x);
  const int height = int(size.y);
  // `quality` is only used for JPEG; PNG ignores it.
  const bool done =
      format == FileFormat::Png
          ? stbi_write_png_to_func(&append_bytes, &encoded, width, height, 4, bytes.data(), width * 4) != 0
          : stbi_write_jpg_to_func(&append_bytes, &encoded, width, height, 4, bytes.data(),
                                   jpeg_quality(quality)) != 0;
  if (!done)
    LB_WARNING("Failed to encode the screenshot as %s!", format == FileFormat::Png ? "PNG" : "JPEG");
  return done;
}

// The background job: convert, encode in memory, replace the file atomically.
void write_job(Job& job)
{
  const u32 count = job.size.x * job.size.y;
  Array<float> rgba(size_t(count) * 4);
  convert_to_rgba(job.pixels.data(), count, job.texel_format, rgba.data());
  // Releases the raw copy early, since only the float RGBA copy is used from here on.
  job.pixels = Array<u8>(); // the raw copy is not needed any more

  Array<u8> encoded;
  const bool ready = job.format == FileFormat::Exr
                         ? encode_exr(rgba.data(), job.size, encoded)
                         : encode_8bit(rgba.data(), job.size, job.format, job.quality, encoded);
  // The whole file is encoded in memory first, so a failed encode never touches an existing file
  // at `path`.
  if (!ready || !Core::Platform::write_file_atomically(job.path, encoded.data(), encoded.size()))
    return; // both failures are logged
  job.written.store(true);
  LB_INFO("Screenshot saved to '%s'...", job.path.c_str());
}

void free_job(Job* job)
{
  // The Job was placement-new'd into main-heap memory, so the destructor has to be run by hand
  // before the memory is freed.
  job->~Job();
  Core::Memory::free(Core::Memory::main_heap(), job);
}

// Frees finished jobs; waits first for those writing `path` (so the later screenshot of one path
// is the one that stays).
void reap_jobs(const std::string* path)
{
  // Compacts the list in place and keeps the order of the unfinished jobs.
  size_t kept = 0;
  for (Job* job : state.jobs)
  {
    // A job writing the same path is waited on first, so it is finished and freed before the new
    // job for that path is dispatched, and the newer file is the one left on disk.
    if (path && job->path == *path)
      Core::Jobs::wait(Core::Jobs::background_pool(), job->group);
    if (Core::Jobs::is_done(job->group))
    {
      free_job(job);
      continue;
    }
    state.jobs[kept++] = job;
  }
  state.jobs.resize(kept);
}

Ref resolve_image(Name name)
{
  const Ref image = ResourcesImage::find(name);
  if (ResourcesImage::get_image(image))
    return image;
  LB_WARNING("Screenshot image '%s' does not exist; taking 'checkerboard' instead.", name.text());
  return ResourcesImage::get_fallback();
}

// Records the copy of an image's mip 0, layer 0 (in `layout`, left in it) into `buffer` for the
// host to read once the commands are done.
void record_copy_to_host(VkCommandBuffer command_buffer, VkImage image, VkImageLayout layout, glm::uvec2 size,
                         VkBuffer buffer)
{
  // The access mask and stages that belong to `layout` serve as the source of the first barrier
  // and the destination of the second, so the image is back in its original use afterwards.
  const Helper::LayoutUse use = Helper::layout_use(layout);
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT, layout,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, use.access, VK_ACCESS_TRANSFER_READ_BIT,
                        use.stages, VK_PIPELINE_STAGE_TRANSFER_BIT);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {size.x, size.y, 1};
  vkCmdCopyImageToBuffer(command_buffer, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer, 1, &region);
  Helper::image_barrier(command_buffer, image, VK_IMAGE_ASPECT_COLOR_BIT,
                        VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout, VK_ACCESS_TRANSFER_READ_BIT, use.access,
                        VK_PIPELINE_STAGE_TRANSFER_BIT, use.stages);
  // Makes the copied bytes visible to host reads once the submission has completed.
  Helper::transfer_to_host_barrier(command_buffer, buffer);
}

// Copies the image into host memory. The device is idle first, so the last submitted frame is
// complete; the frames' own fences and their pending state are left alone, so the next frame
// waits only on what it submitted itself.
bool read_back(Ref image, Array<u8>& pixels, glm::uvec2& size, VkFormat& format)
{
  const VkImage handle = ResourcesImage::get_image(image);
  format = ResourcesImage::get_format(image);
  const u32 texel_size = bytes_per_texel(format);
  if (!handle || texel_size == 0)
  {
    LB_WARNING("Screenshots of images in format '%s' are not supported!", vulkan_format_name(format));
    return false;
  }
  const glm::uvec3 extent = ResourcesImage::get_extent(image);
  size = {extent.x, extent.y};
  const u64 byte_count = u64(size.x) * size.y * texel_size;
  // The upper bound exists because the buffer description takes a u32 size.
  if (byte_count == 0 || byte_count > 0xFFFFFFFFull)
  {
    LB_WARNING("Screenshot image '%s' has an unusable size (%ux%u)!", ResourcesImage::get_name(image).text(),
               size.x, size.y);
    return false;
  }

  // The buffer type only picks usage flags here; a storage buffer would take a bindless slot.
  BufferDescription description;
  description.name = Name("TempReadBackBuffer");
  description.type = BufferType::Vertex;
  description.memory_kind = MemoryKind::readback;
  description.size = u32(byte_count);
  const Ref buffer = ResourcesBuffer::create_buffer(description);
  // A creation failure shows up as a null mapping, which the check below catches.
  ResourcesBuffer::create_resources(&buffer, 1);
  const u8* mapped = static_cast<const u8*>(ResourcesBuffer::get_mapped(buffer));
  if (!mapped)
  {
    ResourcesBuffer::destroy_buffer(buffer);
    LB_WARNING("Failed to create the screenshot read-back buffer!");
    return false;
  }

  // The image's current layout is inferred from its usage: attachment images are assumed to sit in
  // colour-attachment layout, all others in shader-read-only layout.
  const VkImageLayout layout = (ResourcesImage::get_usage(image) & ImageUsage::attachment)
                                   ? VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL
                                   : VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // Called before recording, so nothing still in flight is using the image when the immediate
  // submission copies it.
  RenderSystem::wait_idle();
  const VkCommandBuffer command_buffer = RenderSystem::begin_immediate_submission();
  record_copy_to_host(command_buffer, handle, layout, size, ResourcesBuffer::get_buffer(buffer));
  RenderSystem::end_immediate_submission();

  // The pixels leave the mapped memory before the buffer is handed back: the job runs later,
  // and the memory may belong to another buffer by then.
  GpuMemoryManager::invalidate(ResourcesBuffer::get_allocation(buffer));
  // Invalidating first makes the device's writes visible through the mapping before the bytes are
  // copied.
  pixels.assign(mapped, mapped + byte_count);
  ResourcesBuffer::destroy_buffer(buffer);
  return true;
}

// A new job for `path` whose pixels `fill` provides (false: no job); the writing starts at once.
template <typename Fill>
Job* start_job_with(FileFormat format, const std::string& path, float quality, Fill fill)
{
  if (!RenderSystem::is_initialized())
  {
    LB_WARNING("Screenshots need the renderer.");
    return nullptr;
  }
  // Frees finished jobs and waits for any job already writing this path before a new one starts.
  reap_jobs(&path);
  void* memory = Core::Memory::allocate_aligned(Core::Memory::main_heap(), sizeof(Job), alignof(Job));
  Job* job = new (memory) Job();
  // If `fill` fails, the Job is destroyed and freed here and never reaches the job list.
  if (!fill(*job))
  {
    free_job(job);
    return nullptr;
  }
  job->format = format;
  job->quality = quality;
  job->path = path;
  job->group.item_count = 1;
  // Only one item is dispatched, so `write_job` runs once; the lambda ignores its arguments.
  job->group.function = [job](glm::uvec2, u32, u32) { write_job(*job); };
  // The job joins the list before it is dispatched, so `wait_for_screenshots` and `reap_jobs`
  // always see it.
  state.jobs.push_back(job);
  Core::Jobs::dispatch(Core::Jobs::background_pool(), job->group);
  return job;
}

Job* start_job(FileFormat format, Name image_name, const std::string& path, float quality)
{
  return start_job_with(format, path, quality,
                        [image_name](Job& job) {
                          return read_back(resolve_image(image_name), job.pixels, job.size, job.texel_format);
                        });
}
void release_window_buffers()
{
  for (Ref& buffer : state.window.buffers)
  {
    if (buffer.valid())
      ResourcesBuffer::destroy_buffer(buffer);
    buffer = Core::invalid_ref;
  }
  state.window.last_slot = -1;
}

// After the frame's steps: the acquired backbuffer (colour-attachment layout) into this frame's
// read-back buffer, made or remade at the backbuffer's size.
void copy_backbuffer(VkCommandBuffer command_buffer)
{
  // Each frame in flight copies into its own slot, so the buffer of a frame that may still be
  // executing is not overwritten.
  const u32 slot = RenderSystem::get_frame_index() % RenderSystem::frames_in_flight;
  char name[32];
  // Finds the image named Backbuffer followed by the acquired swapchain image index, for example
  // "Backbuffer2".
  std::snprintf(name, sizeof(name), "Backbuffer%u", RenderSystem::get_acquired_image_index());
  const VkImage image = ResourcesImage::get_image(ResourcesImage::find(Name(name)));
  const VkFormat format = RenderSystem::get_surface_format().format;
  const glm::uvec2 size = RenderSystem::get_render_size(RenderSize::Backbuffer);
  const u32 texel_size = bytes_per_texel(format);
  // Unsupported formats, a missing image or a zero-sized window skip the copy without logging, and
  // `last_slot` keeps its previous value.
  if (!image || texel_size == 0 || size.x == 0 || size.y == 0)
    return;
  Ref& buffer = state.window.buffers[slot];
  // The buffer is remade whenever the backbuffer's size or format changes, for example after a
  // resize.
  if (!buffer.valid() || state.window.sizes[slot] != size || state.window.formats[slot] != format)
  {
    if (buffer.valid())
      ResourcesBuffer::destroy_buffer(buffer);
    BufferDescription description;
    description.name = Name("WindowCaptureBuffer");
    description.type = BufferType::Vertex;
    description.memory_kind = MemoryKind::readback;
    description.size = size.x * size.y * texel_size;
    buffer = ResourcesBuffer::create_buffer(description);
    ResourcesBuffer::create_resources(&buffer, 1);
    state.window.sizes[slot] = size;
    state.window.formats[slot] = format;
  }
  // Buffer creation failed: nothing is recorded and `last_slot` still points at an older capture.
  if (!ResourcesBuffer::get_buffer(buffer))
    return;
  record_copy_to_host(command_buffer, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, size,
                      ResourcesBuffer::get_buffer(buffer));
  state.window.last_slot = i32(slot);
}
} // namespace

void enable_window_capture(bool enabled)
{
  // Calling again with the current state does nothing, so the callback is never added twice.
  if (enabled == state.window.enabled)
    return;
  state.window.enabled = enabled;
  if (enabled)
    add_after_steps_callback(&copy_backbuffer);
  else
  {
    remove_after_steps_callback(&copy_backbuffer);
    // Turning the capture off also releases the buffers and resets `last_slot` to -1, so
    // `write_window_capture` refuses until a new frame is copied.
    release_window_buffers();
  }
}

bool write_window_capture(const std::string& path)
{
  const int format = format_from_path(path);
  if (format < 0)
  {
    LB_WARNING("The screenshot '%s' needs the extension .png, .jpg or .exr.", path.c_str());
    return false;
  }
  const i32 slot = state.window.last_slot;
  const Ref buffer = slot >= 0 ? state.window.buffers[slot] : Core::invalid_ref;
  const u8* mapped = static_cast<const u8*>(ResourcesBuffer::get_mapped(buffer));
  if (!RenderSystem::is_initialized() || !mapped)
  {
    LB_WARNING("No window screenshot was taken: no frame was presented with the capture on.");
    return false;
  }
  // Waits for the device, so the copy recorded into `last_slot` has finished before its mapped
  // memory is read.
  RenderSystem::wait_idle();
  Job* job = start_job_with(FileFormat(format), path, 1.0f,
                            [slot, buffer, mapped](Job& filled)
                            {
                              GpuMemoryManager::invalidate(ResourcesBuffer::get_allocation(buffer));
                              filled.size = state.window.sizes[slot];
                              filled.texel_format = state.window.formats[slot];
                              filled.pixels.assign(mapped, mapped + u64(filled.size.x) * filled.size.y *
                                                                        bytes_per_texel(filled.texel_format));
                              return true;
                            });
  if (!job)
    return false;
  // Waits for this job, then reads `written` before `wait_for_screenshots` frees every job,
  // including this one.
  Core::Jobs::wait(Core::Jobs::background_pool(), job->group);
  const bool written = job->written.load();
  wait_for_screenshots();
  return written;
}

const char* extension(FileFormat format)
{
  switch (format)
  {
  case FileFormat::Jpg:
    return ".jpg";
  case FileFormat::Png:
    return ".png";
  case FileFormat::Exr:
    return ".exr";
  }
  return "";
}

// Returns as soon as the job is dispatched, so the file may not exist yet when the path comes
// back. For example, prefix "shot", clock 12345 and PNG give the user folder plus
// "shot_12345.png".
std::string take_screenshot(u32 format, Name image, const char* prefix, const char* folder, Name denoiser,
                            float quality)
{
  if (format > u32(FileFormat::Exr))
  {
    LB_WARNING("Unknown screenshot format!");
    return {};
  }
  // The denoiser name only produces a warning; the screenshot is written without denoising.
  if (denoiser.valid())
    LB_WARNING("Denoiser '%s' is not available; the screenshot is written without denoising.",
               denoiser.text());
  const std::string directory = Core::get_user_folder(folder && folder[0] ? folder : nullptr);
  Core::Platform::create_folder(directory);
  const u64 milliseconds = state.clock ? state.clock() : monotonic_milliseconds();
  const std::string path =
      directory + (prefix ? prefix : "") + "_" + std::to_string(milliseconds) + extension(FileFormat(format));
  return start_job(FileFormat(format), image, path, quality) ? path : std::string();
}

int format_from_path(const std::string& path)
{
  // The last '.' or '/' decides. "a/b.png" gives ".png". "dir.v/file" stops at '/' and returns -1,
  // as do ".png" and "a/.png", where the dot starts the name.
  const size_t dot = path.find_last_of("./");
  if (dot == std::string::npos || path[dot] != '.' || dot == 0 || path[dot - 1] == '/')
    return -1;
  std::string extension = path.substr(dot);
  for (char& c : extension)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  // These return values are the ones passed to FileFormat(format) by `write_window_capture` and
  // `capture_for_command_line`.
  if (extension == ".jpg" || extension == ".jpeg")
    return 0;
  if (extension == ".png")
    return 1;
  if (extension == ".exr")
    return 2;
  return -1;
}

bool capture_for_command_line(const std::string& path)
{
  const int format = format_from_path(path);
  if (format < 0)
  {
    LB_WARNING("The screenshot '%s' needs the extension .png, .jpg or .exr.", path.c_str());
    return false;
  }
  const Name output("OutputResolved");
  if (!RenderSystem::is_initialized() || !ResourcesImage::get_image(ResourcesImage::find(output)))
  {
    LB_WARNING("No screenshot was taken: the frame has no image 'OutputResolved'.");
    return false;
  }
  // Works like `write_window_capture`, but reads back 'OutputResolved' and blocks until the file
  // is written.
  Job* job = start_job(FileFormat(format), output, path, 1.0f);
  if (!job)
    return false;
  Core::Jobs::wait(Core::Jobs::background_pool(), job->group);
  const bool written = job->written.load();
  wait_for_screenshots();
  return written;
}

void wait_for_screenshots()
{
  // Blocks on every job in turn and frees each, including jobs that finished long ago.
  for (Job* job : state.jobs)
  {
    Core::Jobs::wait(Core::Jobs::background_pool(), job->group);
    free_job(job);
  }
  state.jobs.clear();
}

int jpeg_quality(float quality)
{
  // NaN counts as the lowest quality.
  const float clamped = quality >= 0.0f ? std::min(quality, 1.0f) : 0.0f;
  // Maps [0, 1] onto 1 to 100. For example, 0 gives 1, 0.5 gives floor(49.5) + 1 = 50, and 1 gives
  // 100.
  return int(std::floor(clamped * 99.0f)) + 1;
}

float linear_to_srgb(float value)
{
  const float clamped = value >= 0.0f ? std::min(value, 1.0f) : 0.0f;
  // The input is clamped first, so values above 1 give 1 and NaN or negative values give 0.
  return clamped <= 0.0031308f ? 12.92f * clamped : 1.055f * std::pow(clamped, 1.0f / 2.4f) - 0.055f;
}

bool read_image(Name image, Array<float>& rgba, glm::uvec2& size)
{
  if (!RenderSystem::is_initialized())
    return false;
  Array<u8> pixels;
  VkFormat format = VK_FORMAT_UNDEFINED;
  // Synchronous and job-free: the image is read back and converted on the calling thread.
  if (!read_back(resolve_image(image), pixels, size, format))
    return false;
  rgba.resize(size_t(size.x) * size.y * 4);
  convert_to_rgba(pixels.data(), size.x * size.y, format, rgba.data());
  return true;
}

void set_millisecond_clock(MillisecondClock clock)
{
  // Passing null returns to the monotonic clock for the names.
  state.clock = clock;
}
} // namespace Lumbra::Renderer::Screenshot
