// What the editor draws over the view besides the gizmos, by its overlay switches: a grid on the
// ground plane around the camera, the bounds of the selection, of the world and of every entity,
// an icon over each entity with a light, camera, sound or particle component, and the primary
// selection's component visualisation (a light's reach). Main thread only.
#pragma once

#include "core/ref.h"

#include <glm/glm.hpp>

namespace Lumbra::Editor::Overlays
{
struct Switches
{
  bool grid = true;
  bool overlay_icons = true;
  bool current_bounds = true;
  bool world_bounds = false;
  bool all_bounds = false;
  bool component_visualization = true;
  bool icon = true; // the icon of the primary selection itself
};

// Draws this frame's overlays for `selected` (may be invalid) seen through `view_projection`
// on a display of `display` pixels, with grid lines `spacing` apart around `camera`.
void draw(const Switches& switches, Core::Ref selected, const glm::mat4& view_projection,
          const glm::vec2& display, const glm::vec3& camera, float spacing);
} // namespace Lumbra::Editor::Overlays
