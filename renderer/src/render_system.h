// The render system: the Vulkan instance, the window surface, the one device and queue, the
// pipeline cache, the swapchain, two frames in flight with their command buffers and
// synchronisation, immediate submissions, deferred destruction of Vulkan objects, render sizes,
// and the frame protocol (begin frame, record, end frame, present). Main thread only.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/types.h"

#include <glm/glm.hpp>
#include <vulkan/vulkan.h>

struct SDL_Window;

namespace Lumbra::Renderer
{
// Size classes of render targets; the configuration names are the enumerator names.
enum class RenderSize : u8
{
  Full = 1,
  Half = 2,
  Quarter = 3,
  Eigth = 4,
  Backbuffer = 5,
  MotionBlurTiles = 6,
  Cubemap = 7,
};

// "Full" ... "Cubemap"; unknown names (and no name) give Full.
RenderSize render_size_from_name(Core::Name name);
const char* render_size_name(RenderSize size); // "" outside the enum

// The size of a class for an output extent, a `backbuffer_scale` and an `fsr` upscaling mode
// (1: / 1.5, 2: / 1.7, 3: x 0.5, 4: / 3). Values outside the enum give 0 x 0.
glm::uvec2 compute_render_size(RenderSize size, glm::uvec2 output_extent, float backbuffer_scale,
                               u32 fsr_mode);

// The swapchain extent for a surface: its current extent, or, when the surface leaves the choice
// to the swapchain (0xFFFFFFFF), the window's drawable size clamped to the surface's limits.
VkExtent2D choose_swapchain_extent(const VkSurfaceCapabilitiesKHR& capabilities, glm::uvec2 window_size);
// The image count to ask for: `wanted` clamped to the surface's minimum and maximum (0: none).
u32 choose_swapchain_image_count(const VkSurfaceCapabilitiesKHR& capabilities, u32 wanted);
// The `vsync` setting's candidate present modes in order; the first supported one wins, else FIFO.
VkPresentModeKHR choose_present_mode(u32 vsync, const VkPresentModeKHR* available, u32 available_count);

// The HDR mode of the output.
enum class HdrMode : u8
{
  Unavailable = 0, // the surface has no HDR format
  Available = 1,   // the surface has one, `hdr_enabled` is off
  InUse = 2,
};
struct SurfaceFormatChoice
{
  VkSurfaceFormatKHR format;
  HdrMode hdr_mode;
  bool default_listed; // B8G8R8A8_SRGB with sRGB non-linear is offered
};
SurfaceFormatChoice choose_surface_format(const VkSurfaceFormatKHR* available, u32 available_count,
                                          bool hdr_enabled);

// What the start-up check reads of a physical device: its feature chain (core, 1.1 and 1.2) and
// the format support of the voxel images (3D R8_UINT, sampled and storage) and of the lighting
// images written by compute (B10G11R11_UFLOAT and R16G16B16A16_SFLOAT storage).
struct DeviceCapabilities
{
  VkPhysicalDeviceFeatures core{};
  VkPhysicalDeviceVulkan11Features v11{};       // pNext cleared
  VkPhysicalDeviceVulkan12Features v12{};       // pNext cleared
  VkFormatFeatureFlags r8_uint = 0;             // optimal-tiling features of R8_UINT
  VkFormatFeatureFlags b10g11r11_ufloat = 0;    // ... of B10G11R11_UFLOAT_PACK32
  VkFormatFeatureFlags r16g16b16a16_sfloat = 0; // ... of R16G16B16A16_SFLOAT
  // A 3D R8_UINT image with optimal tiling and transfer, sampled and storage usage can be made.
  bool r8_uint_volume = false;
};
DeviceCapabilities query_device_capabilities(VkPhysicalDevice device);
// The names of the required features a device lacks, in the order the start-up check reports them
// ("g_VkPhysicalDeviceVulkan12Features.scalarBlockLayout", ...). Empty for a device the engine
// can run on.
Core::Array<const char*> missing_required_features(const DeviceCapabilities& device);
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::RenderSystem
{
constexpr u32 frames_in_flight = 2;
constexpr u32 secondary_buffers_per_frame = 512;
// Resizes are applied once the window has kept its size this long.
constexpr u64 resize_debounce_ms = 100;

// Creates the instance (with the Khronos validation layer when the environment variable
// LUMBRA_VULKAN_VALIDATION is set to anything but "0"; its errors become ERROR log lines and its
// warnings WARNING lines), the surface of `window`, the device, the pipeline cache, the command
// objects, the GPU memory manager, the fixed samplers, the buffer and image managers (with the
// texture files of "media/images/" registered and created), the swapchain and the frame objects,
// in that order. Returns false (logged) when no usable device
// could be created; the renderer then stays off and the frame functions do nothing.
bool init(SDL_Window* window);
bool is_initialized();

// Validates the swapchain, acquires the next image, runs the frame-start housekeeping and begins
// the frame's primary command buffer. False: the frame is skipped; record nothing and do not
// call end_frame.
bool begin_frame();
// Ends, submits and presents the frame, switches the frame index and waits for the frame that is
// reused next.
void end_frame();
// The frame of a game without a pass graph (the splash screen): clears the acquired swapchain
// image to the clear colour and presents it. Skipped frames do nothing.
void render_frame();
void set_clear_color(const glm::vec4& color);
// Records the clear of the acquired swapchain image into the current primary command buffer
// (between begin_frame and end_frame); the image stays colour-attachment-optimal.
void record_backbuffer_clear(const glm::vec4& color);

// Recreates the swapchain and the size-dependent resources when forced, when it was marked
// invalid, or when a resize is pending and the window has kept its size for the debounce time.
// False only when the surface has a zero extent (a minimised window): frames are then skipped.
bool validate_swapchain(bool force);
// Called on every window size change; the swapchain follows once the size has settled.
void notify_window_resized();
// Code that owns size-dependent resources (the pass graph, materials, ...) registers here; the
// callbacks run in registration order after every swapchain recreation ("Re-initializing
// rendering...").
using SwapchainRecreatedCallback = void (*)();
void add_swapchain_recreated_callback(SwapchainRecreatedCallback callback);
// Per-frame housekeeping of other parts of the renderer (uniform chunks, draw-call counters):
// run at every frame start, after the frame's command buffer was begun and before the queued
// copies and descriptor writes, in registration order, with that buffer and the frame index.
using FrameStartCallback = void (*)(VkCommandBuffer command_buffer, u32 frame);
void add_frame_start_callback(FrameStartCallback callback);
// How many times the swapchain was created (start-up counts as the first).
u32 swapchain_creation_count();
// The clock of the resize debounce in milliseconds; nullptr restores the monotonic clock. Tests
// drive the debounce with their own clock.
using MillisecondClock = u64 (*)();
void set_millisecond_clock(MillisecondClock clock);

// Adjusts what the surface reports before the swapchain is (re)created; nullptr removes it.
// Lets tests and tools simulate surfaces the window system here cannot produce (a minimised
// window's zero extent).
using SurfaceCapabilitiesFilter = void (*)(VkSurfaceCapabilitiesKHR& capabilities);
void set_surface_capabilities_filter(SurfaceCapabilitiesFilter filter);

// Sizes of the render target classes (see compute_render_size) for the current output extent
// and settings.
glm::uvec2 get_render_size(RenderSize size);
// A non-zero override replaces the swapchain extent as the output extent.
void set_output_extent_override(glm::uvec2 extent);
glm::uvec2 get_output_extent();

// Hands a Vulkan object back: it is destroyed at the third frame start from now, when no frame
// that could use it is in flight. `type` names the Vulkan type ("VkImage", "VkImageView",
// "VkBuffer", "VkDeviceMemory", "VkPipeline", "VkQueryPool", "VkFramebuffer", "VkRenderPass",
// "VkDescriptorSet" with its pool as `extra`).
void enqueue_deferred_destroy(Core::Name type, u64 handle, u64 extra = 0);
template <typename Handle> void enqueue_deferred_destroy(Core::Name type, Handle handle, u64 extra = 0)
{
  enqueue_deferred_destroy(type, reinterpret_cast<u64>(handle), extra);
}
u32 deferred_destroy_count(); // entries still waiting

// Synchronous one-off work (uploads, read-backs): begin, record into the returned buffer, end.
// end_immediate_submission submits and waits for the device to finish it. Not re-entrant.
VkCommandBuffer begin_immediate_submission();
void end_immediate_submission();

// The next secondary command buffer of the current frame's range (recording jobs take one each);
// VK_NULL_HANDLE (logged) when the frame's 512 are used up.
VkCommandBuffer next_secondary_command_buffer();

// Waits until the device is idle (swapchain recreation, tests, shutdown).
void wait_idle();
// Writes the pipeline cache to the per-user folder; called last at shutdown.
void save_pipeline_cache();
// Shutdown: waits for the device, releases everything handed back and saves the pipeline cache.
// The other Vulkan objects are left to process exit.
void shutdown();

// Accessors.
u32 get_frame_index();
VkCommandBuffer get_command_buffer(); // the current frame's primary buffer
bool is_frame_active();
VkInstance get_instance();
VkDevice get_device();
VkPhysicalDevice get_physical_device();
const VkPhysicalDeviceProperties& get_physical_device_properties();
const VkPhysicalDeviceMemoryProperties& get_memory_properties();
VkQueue get_queue();
u32 get_queue_family();
VkPipelineCache get_pipeline_cache();
VkFormat get_depth_format();
VkSurfaceFormatKHR get_surface_format();
HdrMode get_hdr_mode();
VkPresentModeKHR get_present_mode();
u32 get_swapchain_image_count();
VkImage get_swapchain_image(u32 index);
VkImageView get_swapchain_image_view(u32 index);
u32 get_acquired_image_index();
} // namespace Lumbra::Renderer::RenderSystem
