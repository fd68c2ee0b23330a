// Text components ("Text"): a label shown at its entity's place on screen, with its font size,
// colours, outline, wrapping and background. The in-game user interface draws the labels.
#pragma once
#include "core/components/variant.h"
#include "core/name.h"
#include "core/ref.h"

#include <glm/glm.hpp>

namespace Lumbra::Core::Components::TextManager
{
// `flags` bits.
namespace Flags
{
constexpr u8 editing_only = 1u << 0;     // shown only while "Editing" is on top
constexpr u8 hidden_by_voxels = 1u << 1; // hidden while a voxel shape lies between camera and label
} // namespace Flags

// Everything a label is drawn with.
struct Label
{
  Name text;
  float size = 22.0f;
  float outline_width = 1.0f;
  float wrap_width = 0.0f;
  float margin = 10.0f;
  glm::vec4 color{1.0f};
  glm::vec4 outline_color{0.0f, 0.0f, 0.0f, 1.0f};
  glm::vec4 background_color{0.0f};
  u8 flags = 0;
};

// Logs "Initializing Text Component Manager..." and registers "Text".
void init();
void shutdown();

Ref create(Ref entity);
Ref get_component(Ref entity);
bool is_live(Ref text);
u32 get_num_active();
Ref get_component_at(u32 dense_position);
Ref get_entity(Ref text);

// A new component's label reads "Text Component" at size 22 in white with a black outline.
Label get_label(Ref text);

// Reflected names: "text", "size", "outlineWidth", "wrapWidth", "margin", "color", "outlineColor",
// "backgroundColor", "flags".
Variant get_property(Ref text, const char* name);
bool set_property(Ref text, const char* name, const Variant& value);
} // namespace Lumbra::Core::Components::TextManager
