// Screenshots: a render image copied to the CPU with the immediate command buffer, converted to
// float RGBA and written as ".jpg", ".png" (sRGB, 8 bits) or ".exr" (float B, G, R) by a job on
// the "Background" pool. Also the command line's screenshot of the last frame and the capture of the
// window as presented. Main thread only, except where said.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/types.h"

#include <glm/glm.hpp>
#include <vulkan/vulkan.h>

#include <string>

namespace Lumbra::Renderer::Screenshot
{
// Format codes of take_screenshot.
enum class FileFormat : u32
{
  Jpg = 0,
  Png = 1,
  Exr = 2,
};
const char* extension(FileFormat format); // ".jpg", ".png", ".exr"
// The format code of a file name by its extension (case ignored): 0 ".jpg" (also ".jpeg"),
// 1 ".png", 2 ".exr"; -1 for anything else.
int format_from_path(const std::string& path);

// Copies `image` (unknown names fall back to "checkerboard") and hands it to a background job
// writing <user folder>/<folder>/<prefix>_<milliseconds><extension>; the folder is created when
// missing. A denoiser name other than 0 is warned about (no denoiser is available) and the image
// is written as it is. Returns the path, or "" when nothing is written (unknown format code,
// unsupported image format; warned).
std::string take_screenshot(u32 format, Core::Name image, const char* prefix, const char* folder,
                            Core::Name denoiser, float quality);
// The command line's screenshot: "OutputResolved" as it stands after the last rendered frame,
// format chosen by the path's extension, written before returning. False when it could not be.
bool capture_for_command_line(const std::string& path);
// The window as shown: while enabled, every frame copies the backbuffer image it presents (after
// all steps, the interface included) into a read-back buffer of its frame in flight.
void enable_window_capture(bool enabled);
// Writes the last presented frame's copy to `path` (format by extension, the swapchain's texels
// as they are: sRGB values are not encoded a second time), before returning. False when there is
// no copy yet or it could not be written (logged).
bool write_window_capture(const std::string& path);
// Returns once every screenshot job has written its file (shutdown, tests).
void wait_for_screenshots();

// JPEG quality from a factor: floor(clamp(q, 0, 1) * 99) + 1.
int jpeg_quality(float quality);
// The sRGB transfer of a linear value, clamped to [0, 1].
float linear_to_srgb(float value);

// The image's pixels as float RGBA rows (top row first), read back through the immediate command
// buffer after the device went idle. Render targets are expected in colour-attachment layout,
// other images in shader-read-only layout, and are left so. False (warned) for formats other than
// R32G32B32A32SFloat, R16G16B16A16Float and the 8-bit RGBA/BGRA ones.
bool read_image(Core::Name image, Core::Array<float>& rgba, glm::uvec2& size);

// The millisecond clock of file names; nullptr restores the monotonic clock. Tests fix it.
using MillisecondClock = u64 (*)();
void set_millisecond_clock(MillisecondClock clock);
} // namespace Lumbra::Renderer::Screenshot
