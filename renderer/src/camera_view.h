// What the renderer and the draw paths know of a camera for one frame: its matrices and where it
// stands. World space is right-handed with +Y up; a camera looks along its node's -Z with +Y up.
// Projections map to Vulkan clip space (y pointing down) with reversed depth: the near plane maps
// to depth 1 and the far plane to 0, so depth tests use "greater or equal" and clear to 0.
#pragma once
#include "core/ref.h"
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

// Fills the matrices, the position and the forward direction of a view whose lens values
// (projection kind, fov or size, planes, aspect ratio) are set and usable, from the camera's
// world transform (position and orientation only).
void finish_camera_view(CameraView& view, const glm::mat4& world);
// The view drawn without a camera: from (0, 24, 48) looking at the origin, perspective with the
// default lens.
CameraView fallback_camera_view(float aspect_ratio);
// The ray through a viewport point ((0, 0) top left, (1, 1) bottom right): from the near plane,
// unit direction away from the camera.
void ray_through(const CameraView& view, const glm::vec2& viewport, glm::vec3& origin, glm::vec3& direction);
// The view's six clip planes as (normal, offset) with unit normals pointing inwards, for testing
// many spheres against one view.
struct ViewFrustum
{
  glm::vec4 planes[6];
  bool usable[6]; // a plane at infinity (an infinite far plane) culls nothing
};
ViewFrustum frustum_of(const CameraView& view);
// True when a sphere (world centre, radius) touches the frustum; a non-finite sphere never does.
bool sphere_in_frustum(const ViewFrustum& frustum, const glm::vec3& center, float radius);
// The projections alone: reversed depth, y down.
glm::mat4 perspective_projection(float fov, float aspect_ratio, float near_plane, float far_plane);
glm::mat4 orthographic_projection(float half_height, float aspect_ratio, float near_plane, float far_plane);
} // namespace Lumbra::Renderer
