// Per-pixel picking: the frame's table of pickable owners (G-buffer programs write an index into
// it into "GBufferId"), the copy of the texel under the pick position into that frame slot's
// "PerPixelPickingBuffer" after the steps, and the result read once the slot's fence has passed.
// Main thread only.
#pragma once
#include "core/ref.h"
#include "core/types.h"

#include <glm/glm.hpp>
#include <vulkan/vulkan.h>

namespace Lumbra::Renderer::Picking
{
constexpr u32 no_id = 0xFFFFFFFF; // "GBufferId" where nothing pickable was drawn

// Creates one "PerPixelPickingBuffer" per frame in flight and hooks the frame start and the
// renderer's after-steps callback (after the render system and the renderer managers).
void init();
void shutdown();
bool is_initialized();

// This frame's pickable owner id for an entity (index into this frame's owner table; appended on
// first use in the frame). G-buffer programs write it into "GBufferId". Ask while the frame is
// rendered (render data updaters): the table starts empty when the frame begins.
u32 owner_id(Core::Ref owner);
// The pick position in normalised window coordinates (x right, y down, [0, 1]; outside values
// clamp to the edge). Stays active until cleared; the result follows one frame later.
void request_pick(const glm::vec2& normalized_position);
void clear_pick_request();
// The owner under the last completed pick, 0x00FFFFFF when nothing.
Core::Ref get_picked();

// Records the copy of the texel under the pick position from "GBufferId" into this frame's
// buffer (no-op without a request or without an R32UInt image of that name). The renderer calls
// it after the frame's steps; the image is in colour-attachment layout before and after.
void record_pick(VkCommandBuffer command_buffer);

// The texel of a normalised position in an image of `size`: clamp(p, 0, 1) * size, capped at the
// last texel.
glm::uvec2 pick_texel(const glm::vec2& normalized_position, glm::uvec2 size);
// The owner for an id read back against a table: "nothing" and ids past the table give invalid.
Core::Ref resolve_id(u32 id, const Core::Ref* table, u32 table_size);
} // namespace Lumbra::Renderer::Picking
