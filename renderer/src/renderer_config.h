// The renderer configuration ("config/renderer_config.json") as checked data: the uniform buffer
// definitions, the render-target images, the generic pass descriptions and the render step list
// with its conditions already evaluated. Parsing touches no GPU object, so a configuration is
// fully validated before anything of the previous one is torn down. Main thread only.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/types.h"
#include "renderer/src/formats.h"
#include "renderer/src/render_system.h"

#include <glm/glm.hpp>
#include <vulkan/vulkan.h>

#include <string>

namespace Lumbra::Renderer
{
// One entry of the step list. The low byte of `operation` is the kind, the next byte the first
// argument and the byte above it the second.
struct RenderStep
{
  u32 a = 0;          // barrier: image Name
  u32 b = 0x00FFFFFF; // barrier: cached image Ref (invalid until the first frame resolves it)
  u32 operation = 0;
};

enum class StepKind : u8
{
  ImageBarrier = 0, // arguments: source layout, target layout
  SwitchCamera = 1, // argument: index into the camera list
  GenericPass = 2,  // argument: index into the generic pass table
  BuiltinPass = 3,  // argument: index into the built-in pass table
};

inline RenderStep make_step(StepKind kind, u32 argument0, u32 argument1 = 0, u32 a = 0)
{
  return RenderStep{a, 0x00FFFFFF, u32(kind) | ((argument0 & 0xFF) << 8) | ((argument1 & 0xFF) << 16)};
}
inline StepKind step_kind(const RenderStep& step)
{
  return StepKind(step.operation & 0xFF);
}
inline u32 step_argument0(const RenderStep& step)
{
  return (step.operation >> 8) & 0xFF;
}
inline u32 step_argument1(const RenderStep& step)
{
  return (step.operation >> 16) & 0xFF;
}

// The operation byte of a pass output; 0 loads and stores.
namespace OutputOperation
{
constexpr u8 clear = 0x01;
constexpr u8 load_dont_care = 0x04;
constexpr u8 store_dont_care = 0x08;
} // namespace OutputOperation

enum class GenericPassType : u8
{
  Clear = 0,
  Fullscreen = 1,
  Mesh = 2,
};

struct PassOutput
{
  Core::Name image; // "Backbuffer" is the swapchain image of the frame
  u8 operation = 0;
  bool clear_from_post_effect = false;
  float clear_value[4] = {0.0f, 0.0f, 0.0f, 0.0f}; // colour, or depth in [0]
};

enum class PassInputKind : u8
{
  Image = 0,
  Buffer = 1,
};

struct PassInput
{
  PassInputKind kind = PassInputKind::Image;
  Core::Name resource;
  Core::Name binding;
  u8 stage = 1; // GPU program stage: 0 vertex, 1 fragment, 3 compute
  u32 sampler = 0;
  bool has_extra = false;
  i32 extra = 0; // the optional integer of an image input (unused so far)
};

// Everything a generic pass is initialised from.
struct GenericPassDescription
{
  GenericPassType type = GenericPassType::Clear;
  Core::Name type_name;
  Core::Name name;
  bool active = true;
  RenderSize viewport = RenderSize::Full;
  Core::Array<PassOutput> outputs;
  // Fullscreen passes.
  bool alpha_blend = false;
  Core::Name vertex_program;
  Core::Name fragment_program;
  Core::Name per_instance_buffer;
  Core::Name per_instance_vertex_buffer;
  Core::Array<PassInput> inputs;
  // Mesh passes.
  Core::Array<Core::Name> material_passes;
  u8 render_order = 0; // 0 front to back, 1 back to front
  bool writes_occlusion = false;
  bool reads_occlusion = false;
};

struct ImageDeclaration
{
  Core::Name name;
  RenderSize render_size = RenderSize::Full;
  bool explicit_extent = false; // "renderSize" was an array: `extent` holds it
  glm::uvec3 extent{0, 0, 1};
  bool storage = false;
  u32 mip_levels = 1;
  VkImageLayout initial_layout = VK_IMAGE_LAYOUT_GENERAL;
  bool depth = false; // the render system's depth format instead of `format`
  Format format = Format::B8G8R8A8UNorm;
};

struct UniformBufferDeclaration
{
  Core::Name name;
  Core::Array<Core::Name> entries;
};

struct RendererConfig
{
  std::string name;
  Core::Array<UniformBufferDeclaration> uniform_buffers;
  Core::Array<ImageDeclaration> images;
  Core::Array<RenderStep> steps;
  Core::Array<GenericPassDescription> generic_passes; // kind-2 argument
  Core::Array<u32> builtin_passes;                    // kind-3 argument -> built-in table index
  Core::Array<Core::Name> cameras;                    // kind-1 argument
};

// Limits on what a configuration may ask for; anything beyond is a broken file, not a big game.
namespace ConfigLimits
{
constexpr u32 max_images = 256;
constexpr u32 max_steps = 255; // step arguments are one byte
constexpr u32 max_outputs = 9; // eight colour attachments and a depth attachment
constexpr u32 max_inputs = 64;
constexpr u32 max_extent = 16384;
constexpr u32 max_depth = 2048;
constexpr u32 max_mip_levels = 15; // a 16384 chain
constexpr u32 max_name_length = 255;
constexpr u32 max_cameras = 255;
constexpr u32 max_list_entries = 256; // uniform entries, material passes, buffers
} // namespace ConfigLimits

// Looks up a built-in pass type; returns its table index or -1.
using BuiltinPassLookup = i32 (*)(Core::Name type);

// Parses and checks a configuration document. Steps are filtered by their conditions against
// the current settings; condition settings that do not exist are created as uint32 settings (0),
// and every condition setting is flagged to rebuild the swapchain when it changes. Unknown step
// types that `find_builtin` does not know (or all of them without one) are warned about and
// skipped. Returns false with a message in `error` for a document that cannot be used; `config`
// is then unspecified.
bool parse_renderer_config(const void* bytes, size_t size, RendererConfig& config, std::string& error,
                           BuiltinPassLookup find_builtin = nullptr);

// The frame of a configuration that could not be used and has no good predecessor: one clear
// pass on "Backbuffer" with `color`.
void make_builtin_clear_config(RendererConfig& config, const glm::vec4& color);

// Turns a checked configuration into GPU objects; false with a message when it cannot.
using ConfigBuilder = bool (*)(const RendererConfig& config, std::string& error);

// Parses `bytes` into `active` and builds it with `build` (when given). On success it also
// becomes the last good configuration. On failure "Failed to load renderer config: %s!" is logged
// (a WARNING when the bytes do not parse, an ERROR when there are none or they cannot be built)
// and `active` becomes the last good configuration, or the built-in clear when there is none (and
// is built); if even that cannot be built, `active` has no steps. `bytes` may be null (no file).
bool load_config_with_fallback(const void* bytes, size_t size, RendererConfig& active,
                               BuiltinPassLookup find_builtin, const glm::vec4& clear_color,
                               ConfigBuilder build = nullptr);
// Forgets the last good configuration (shutdown, tests).
void forget_last_good_config();

// Layout names "Undefined" ... "Preinitialized" (Vulkan values 0 to 8); false for other names.
bool image_layout_from_name(const char* name, VkImageLayout& layout);
const char* image_layout_name(VkImageLayout layout); // "" outside 0 to 8

// Stages and access of an image barrier leaving `from` and entering `to`. Every layout a step
// may enter gets stages that support its access mask; entering "Undefined" or "Preinitialized"
// is refused (false).
struct BarrierMasks
{
  VkPipelineStageFlags source_stages = 0;
  VkPipelineStageFlags destination_stages = 0;
  VkAccessFlags source_access = 0;
  VkAccessFlags destination_access = 0;
};
bool barrier_masks(VkImageLayout from, VkImageLayout to, BarrierMasks& masks);
bool is_valid_barrier_target(VkImageLayout layout);

// True for "Backbuffer" and the swapchain image records "Backbuffer0", "Backbuffer1", ...
bool is_backbuffer_name(const char* name);
} // namespace Lumbra::Renderer
