// The editor camera: the world's entity "editing_camera" made the active camera while the editor
// is on top (the game's camera comes back when it leaves), turned with the mouse while
// "RotateCamera" is held (flying with the movement bindings meanwhile), panned while "PanCamera" is
// held, moved along the view by the wheel, framing the selection and switching to the axis
// views. Speeds follow the `ed_camera_*` and mouse settings. Main thread only.
#pragma once

#include "core/ref.h"

#include <glm/glm.hpp>

namespace Lumbra::Editor::EditorCamera
{
// Makes "editing_camera" active (giving it a camera when it has none); false without one.
bool activate();
void deactivate();
bool is_active();

struct Controls
{
  bool rotate = false;
  bool pan = false;
  bool speed_up = false;
  bool use_wheel = true; // false while the interface has the mouse
};
void update(float dt, const Controls& controls);

// Looks at `entity` along (-0.57735026, -0.57735026, -0.57735026) from far enough to see its bounds.
void frame(Core::Ref entity);
// Axis views: `axis` 1 looks straight down (up when already looking down), 2 to -z (+z when
// already), 0 to -x (+x when already).
void toggle_axis_view(int axis);
// Where the camera is and looks.
glm::vec3 get_position();
glm::vec3 get_forward();
} // namespace Lumbra::Editor::EditorCamera
