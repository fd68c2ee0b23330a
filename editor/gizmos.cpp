// Translation and rotation gizmos.
#include "editor/gizmos.h"

#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/finite.h"

#include <imgui.h>

#include <cmath>

namespace Lumbra::Editor::Gizmos
{
namespace
{
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;

// Arrows keep this screen length times visual_scale, so the gizmo does not grow or shrink with
// distance.
constexpr float handle_pixels = 90.0f; // screen length of an arrow at visual scale 1
constexpr float pick_pixels = 7.0f;
// 100 pixels of horizontal drag make 1 radian, about 57.3 degrees.
constexpr float radians_per_pixel = 0.01f;
// One colour per axis index 0 to 2. The active axis is drawn in the highlight colour instead.
const ImU32 axis_colors[3] = {IM_COL32(230, 60, 60, 255), IM_COL32(70, 200, 70, 255),
                              IM_COL32(70, 110, 240, 255)};

enum class Drag : u8
{
  None,
  Move,
  Turn
};

// The drag in progress, kept across frames. Each frame works from these starting values, not from
// the last frame, so snapping does not build up error.
struct State
{
  Drag drag = Drag::None;
  int axis = 0;
  // The node the drag began on. The drag ends when the entity's node differs.
  Ref node;
  glm::vec2 mouse_start{0.0f};
  glm::vec3 world_start{0.0f};
  glm::vec3 axis_direction{1.0f, 0.0f, 0.0f};
  glm::quat local_orientation_start{1.0f, 0.0f, 0.0f, 0.0f};
} state;

// The pixel position of a world point; false behind the camera.
bool to_screen(const glm::mat4& view_projection, const glm::vec2& display, const glm::vec3& point,
               glm::vec2& out)
{
  const glm::vec4 clip = view_projection * glm::vec4(point, 1.0f);
  // A point behind or on the camera plane is rejected. The negated test rejects NaN as well.
  if (!(clip.w > 1e-6f))
    return false;
  const glm::vec2 ndc = glm::vec2(clip) / clip.w;
  // NDC from -1 to 1 maps to 0 to display, e.g. x 0 lands at display.x / 2.
  out = (ndc * 0.5f + 0.5f) * display;
  return std::isfinite(out.x) && std::isfinite(out.y);
}

float distance_to_segment(const glm::vec2& p, const glm::vec2& a, const glm::vec2& b)
{
  const glm::vec2 ab = b - a;
  const float length_squared = glm::dot(ab, ab);
  // t is clamped to [0, 1], so points past either end measure to that endpoint. A zero-length
  // segment measures to a.
  const float t = length_squared > 0.0f ? glm::clamp(glm::dot(p - a, ab) / length_squared, 0.0f, 1.0f) : 0.0f;
  return glm::length(p - (a + ab * t));
}

float snap(float value, float step)
{
  // Rounds to the nearest multiple, e.g. value 1.3 with step 0.5 gives round(2.6) * 0.5 = 1.5. A
  // step of 0 or less returns the value unchanged.
  return step > 0.0f ? std::round(value / step) * step : value;
}
} // namespace

bool translation_offset(const glm::mat4& view_projection, const glm::vec2& display, const glm::vec3& origin,
                        const glm::vec3& axis, const glm::vec2& mouse_start, const glm::vec2& mouse_now,
                        float step, glm::vec3& offset)
{
  glm::vec2 a, b;
  if (!to_screen(view_projection, display, origin, a) ||
      !to_screen(view_projection, display, origin + axis, b))
    return false;
  // The screen image of one world unit along the axis.
  const glm::vec2 screen_axis = b - a;
  const float pixels_per_unit_squared = glm::dot(screen_axis, screen_axis);
  // 16 squared pixels is 4 pixels per unit. The negated test rejects NaN too.
  if (!(pixels_per_unit_squared >= 16.0f))
    return false;
  // Projects the mouse motion onto the screen axis in world units, e.g. screen_axis (40, 0) gives
  // 1600, and a drag of (20, 5) gives 800 / 1600 = 0.5 units.
  const float units = snap(glm::dot(mouse_now - mouse_start, screen_axis) / pixels_per_unit_squared, step);
  offset = axis * units;
  return Core::all_finite(offset);
}

float rotation_angle(float pixels, float step_degrees)
{
  // Snapping is in degrees, e.g. 100 pixels gives 57.3 degrees, which a 15 degree step rounds to
  // 60. The result is returned in radians.
  const float degrees = snap(glm::degrees(pixels * radians_per_pixel), step_degrees);
  return std::isfinite(degrees) ? glm::radians(degrees) : 0.0f;
}

bool local_position_for(Ref node, const glm::vec3& world_position, glm::vec3& local_position)
{
  const Ref parent = Nodes::get_parent(node);
  // A node without a parent has local position equal to world position.
  if (!parent.valid())
  {
    local_position = world_position;
    return Core::all_finite(local_position);
  }
  const glm::mat4& parent_world = Nodes::get_world_matrix(parent);
  const float determinant = glm::determinant(parent_world);
  // A singular or non-finite parent matrix, such as one scaled to zero, is rejected before the
  // inverse is taken.
  if (!std::isfinite(determinant) || std::abs(determinant) < 1e-12f)
    return false;
  local_position = glm::vec3(glm::inverse(parent_world) * glm::vec4(world_position, 1.0f));
  return Core::all_finite(local_position);
}

bool update(Ref entity, const Settings& settings, const glm::mat4& view_projection, const glm::vec2& display)
{
  // Tool 3 enables both moving and turning.
  const bool moves = settings.tool == 1 || settings.tool == 3;
  const bool turns = settings.tool == 2 || settings.tool == 3;
  const Ref node = Entities::get_node(entity);
  // Any other tool, a dead node or a missing ImGui context ends a drag and reports nothing
  // hovered.
  if ((!moves && !turns) || !Nodes::is_live(node) || !ImGui::GetCurrentContext())
  {
    state.drag = Drag::None;
    return false;
  }
  const glm::vec3 origin = Nodes::get_world_position(node);
  const glm::quat orientation = Nodes::get_world_orientation(node);
  glm::vec2 origin_pixels;
  // When the origin is behind the camera this returns early and keeps the drag state, so a drag
  // goes on once the origin is visible again.
  if (!to_screen(view_projection, display, origin, origin_pixels))
    return false;

  // Each axis' arrow end on screen: a fixed number of pixels whatever the distance.
  glm::vec3 axes[3];
  glm::vec2 ends[3];
  bool visible[3] = {};
  for (int i = 0; i < 3; ++i)
  {
    glm::vec3 unit(0.0f);
    unit[i] = 1.0f;
    // Global space uses the world's unit axes. Local space turns them by the node's world
    // orientation.
    axes[i] = settings.global_space ? unit : glm::normalize(orientation * unit);
    glm::vec2 far_end;
    // An axis is hidden when its far end is behind the camera or projects almost onto the origin
    // (seen end-on).
    if (!to_screen(view_projection, display, origin + axes[i], far_end))
      continue;
    const glm::vec2 direction = far_end - origin_pixels;
    const float length = glm::length(direction);
    if (!(length > 1e-3f))
      continue;
    ends[i] = origin_pixels + direction / length * (handle_pixels * settings.visual_scale);
    visible[i] = true;
  }

  const ImGuiIO& io = ImGui::GetIO();
  const glm::vec2 mouse(io.MousePos.x, io.MousePos.y);
  Drag hovered = Drag::None;
  int hovered_axis = 0;
  // The loop stops at the first hovered axis, so lower indices win. On each axis the ring is
  // tested before the arrow, so near the end a tool of 3 picks turning.
  for (int i = 0; i < 3 && hovered == Drag::None; ++i)
  {
    if (!visible[i])
      continue;
    if (turns && glm::length(mouse - ends[i]) <= pick_pixels * 1.5f)
    {
      hovered = Drag::Turn;
      hovered_axis = i;
    }
    else if (moves && distance_to_segment(mouse, origin_pixels, ends[i]) <= pick_pixels)
    {
      hovered = Drag::Move;
      hovered_axis = i;
    }
  }

  // A drag starts only on a click frame with no drag running and while ImGui does not want the
  // mouse.
  if (state.drag == Drag::None && hovered != Drag::None && ImGui::IsMouseClicked(0) && !io.WantCaptureMouse)
  {
    state.drag = hovered;
    state.axis = hovered_axis;
    state.node = node;
    state.mouse_start = mouse;
    state.world_start = origin;
    state.axis_direction = axes[hovered_axis];
    // Captured at press, so the turn is always applied to the orientation the drag began with.
    state.local_orientation_start = Nodes::get_local_orientation(node);
  }
  // Runs after the start test, so a released button or a different node ends the drag, including
  // one that just began.
  if (state.drag != Drag::None && (!ImGui::IsMouseDown(0) || state.node != node))
    state.drag = Drag::None;

  if (state.drag == Drag::Move)
  {
    glm::vec3 offset;
    glm::vec3 local;
    // The offset is measured from the starting world position, converted into the parent's space
    // and then written. If either step fails, the node is left where it is.
    if (translation_offset(view_projection, display, state.world_start, state.axis_direction,
                           state.mouse_start, mouse, settings.translation_step, offset) &&
        local_position_for(node, state.world_start + offset, local))
    {
      Nodes::set_local_position(node, local);
      Nodes::update_transforms(&node, 1);
    }
  }
  else if (state.drag == Drag::Turn)
  {
    // Only horizontal mouse motion turns the node.
    const float angle = rotation_angle(mouse.x - state.mouse_start.x, settings.rotation_step_degrees);
    glm::vec3 unit(0.0f);
    unit[state.axis] = 1.0f;
    // Global space turns about the world axis (seen from the parent), local space about the node's own.
    const Ref parent = Nodes::get_parent(node);
    const glm::quat parent_orientation =
        parent.valid() ? Nodes::get_world_orientation(parent) : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
    // Global space turns about the world axis expressed in the parent's frame, multiplied on the
    // left. Local space multiplies on the right, about the node's own axis.
    const glm::quat turn =
        settings.global_space
            ? glm::angleAxis(angle, glm::inverse(parent_orientation) * unit) * state.local_orientation_start
            : state.local_orientation_start * glm::angleAxis(angle, unit);
    if (std::isfinite(turn.x) && std::isfinite(turn.y) && std::isfinite(turn.z) && std::isfinite(turn.w))
    {
      // Normalised before writing so the stored orientation stays a unit quaternion.
      Nodes::set_local_orientation(node, glm::normalize(turn));
      Nodes::update_transforms(&node, 1);
    }
  }

  // Drawn after the update, so the handles show this frame's drag. The foreground list puts them
  // over every window.
  ImDrawList* list = ImGui::GetForegroundDrawList();
  for (int i = 0; i < 3; ++i)
  {
    if (!visible[i])
      continue;
    // An axis is highlighted while it is dragged or hovered.
    const bool active =
        (state.drag != Drag::None && state.axis == i) || (hovered != Drag::None && hovered_axis == i);
    const ImU32 color = active ? IM_COL32(255, 230, 90, 255) : axis_colors[i];
    if (moves)
      list->AddLine(ImVec2(origin_pixels.x, origin_pixels.y), ImVec2(ends[i].x, ends[i].y), color, 3.0f);
    if (turns)
      list->AddCircle(ImVec2(ends[i].x, ends[i].y), pick_pixels * 1.5f, color, 16, 2.5f);
  }
  // The caller can use true to keep the click from selecting.
  return hovered != Drag::None || state.drag != Drag::None;
}
} // namespace Lumbra::Editor::Gizmos
