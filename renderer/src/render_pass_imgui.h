// The user-interface pass, built-in step "RenderPassImGui": each frame the draw lists of the
// interface's last rendered frame are copied into the frame's region of a host-visible vertex
// buffer (4 MiB of 20-byte vertices per frame in flight) and index buffer (1 MiB of 16-bit
// indices) and drawn command by command, each with its clip rectangle as scissor, over the
// backbuffer as it stands. A list that does not fit in what is left of a region is skipped with
// "ImGui vertex buffer out of memory..." or "ImGui index buffer out of memory..."; later lists are
// still tried. The font atlas is the image "imgui_font_atlas". Main thread only.
#pragma once

#include "core/ref.h"
#include "core/types.h"

namespace Lumbra::Renderer::RenderPassImGui
{
constexpr u32 vertex_region_size = 4 * 1024 * 1024; // per frame in flight
constexpr u32 index_region_size = 1024 * 1024;      // per frame in flight
constexpr u32 vertex_size = 20;
// Distinct textures one frame can draw; draws of further textures show the font atlas.
constexpr u32 max_textures_per_frame = 16;

// Creates the buffers and registers "RenderPassImGui"; without the render system it does nothing.
void init();
// Releases everything (deferred) and unregisters the step.
void shutdown();
bool is_initialized();

// Uploads the interface's font atlas (RGBA, 8 bits a channel) as "imgui_font_atlas", replacing an
// earlier one. Returns the texture id the interface library keeps for it (0 when it failed).
u64 set_font_atlas(const u8* rgba, u32 width, u32 height);
// The texture id of an image for the interface library: its bindless index + 1.
u64 texture_id(Core::Ref image);

// What the last recorded frame put into its regions, in bytes.
struct MemoryUse
{
  u32 vertex_bytes = 0;
  u32 index_bytes = 0;
};
MemoryUse get_memory_use();
// Lists the last recorded frame skipped for want of room.
u32 get_skipped_list_count();
} // namespace Lumbra::Renderer::RenderPassImGui
