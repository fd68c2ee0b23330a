// The editor's transform gizmos on the primary selection: arrows along the three axes (global or
// the node's own) that move it, ring handles that turn it about an axis, snapped to the step sizes,
// drawn over the view with the interface's foreground list. A drag that would write a transform
// that is not finite (an axis seen end-on, a parent scaled to zero) writes nothing. Main thread only.
#pragma once

#include "core/ref.h"
#include "core/types.h"

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

namespace Lumbra::Editor::Gizmos
{
struct Settings
{
  u32 tool = 0; // 1 translation, 2 rotation, 3 both; others draw nothing
  bool global_space = true;
  float visual_scale = 1.0f;
  float translation_step = 0.0f;      // metres; 0 or less: no snapping
  float rotation_step_degrees = 0.0f; // 0 or less: no snapping
};

// Draws the gizmo of `entity` and follows a drag of one of its handles with the left mouse button.
// True while a handle is hovered or dragged (a click there does not select).
bool update(Core::Ref entity, const Settings& settings, const glm::mat4& view_projection,
            const glm::vec2& display);

// The offset along `axis` (world, unit) a drag from `mouse_start` to `mouse_now` (pixels) asks
// for, snapped to `step`; false when the axis is seen nearly end-on (under 4 pixels a unit) or the
// result is not finite.
bool translation_offset(const glm::mat4& view_projection, const glm::vec2& display, const glm::vec3& origin,
                        const glm::vec3& axis, const glm::vec2& mouse_start, const glm::vec2& mouse_now,
                        float step, glm::vec3& offset);
// The angle (radians) a horizontal drag of `pixels` asks for, snapped to `step_degrees`.
float rotation_angle(float pixels, float step_degrees);
// A node's new local position for a world position: false when the parent's transform cannot be
// inverted or the result is not finite.
bool local_position_for(Core::Ref node, const glm::vec3& world_position, glm::vec3& local_position);
} // namespace Lumbra::Editor::Gizmos
