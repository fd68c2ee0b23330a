// What the renderer and the draw paths know of a camera for one frame: its matrices and where it
// stands. World space is right-handed with +Y up; a camera looks along its node's -Z with +Y up.
// Projections map to Vulkan clip space (y pointing down) with reversed depth: the near plane maps
// to depth 1 and the far plane to 0, so depth tests use "greater or equal" and clear to 0.
#pragma once
#include "core/components/ref.h"
#include "core/types.h"

#include <glm/glm.hpp>

namespace Lumbra::Renderer
{
struct CameraView
{
  Core::Ref camera = Core::invalid_ref; // the camera component, invalid for the fallback view
  glm::mat4 view{1.0f};
  glm::mat4 projection{1.0f};
  glm::mat4 view_projection{1.0f};
  glm::mat4 inverse_view{1.0f};
  glm::mat4 inverse_projection{1.0f};
  glm::mat4 inverse_view_projection{1.0f};
  glm::vec3 position{0.0f};
  glm::vec3 forward{0.0f, 0.0f, -1.0f};
  bool orthographic = false;
  float orthographic_size = 50.0f; // half the view's height in world units
  float fov = 1.3089969f;          // vertical field of view, radians
  float near_plane = 0.1f;
  float far_plane = 100000.0f;
  float aspect_ratio = 16.0f / 9.0f;
};
} // namespace Lumbra::Renderer
