// The matrices of a camera view: projections with reversed depth for Vulkan's clip space, and the
// fallback view drawn when no camera exists.
#include "renderer/src/camera_view.h"

#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

namespace Lumbra::Renderer
{
glm::mat4 perspective_projection(float fov, float aspect_ratio, float near_plane, float far_plane)
{
  const float focal = 1.0f / std::tan(fov * 0.5f);
  glm::mat4 m(0.0f);
  m[0][0] = focal / aspect_ratio;
  m[1][1] = -focal; // Vulkan's clip space has y pointing down
  // depth = n (f + z) / (-z (f - n)): 1 on the near plane, 0 on the far plane.
  m[2][2] = near_plane / (far_plane - near_plane);
  m[2][3] = -1.0f;
  m[3][2] = near_plane * far_plane / (far_plane - near_plane);
  return m;
}

glm::mat4 orthographic_projection(float half_height, float aspect_ratio, float near_plane, float far_plane)
{
  glm::mat4 m(1.0f);
  m[0][0] = 1.0f / (half_height * aspect_ratio);
  m[1][1] = -1.0f / half_height;
  // depth = (f + z) / (f - n): 1 on the near plane, 0 on the far plane.
  m[2][2] = 1.0f / (far_plane - near_plane);
  m[3][2] = far_plane / (far_plane - near_plane);
  return m;
}

void finish_camera_view(CameraView& view, const glm::mat4& world)
{
  view.inverse_view = world;
  view.view = glm::inverse(world);
  view.position = glm::vec3(world[3]);
  view.forward = -glm::normalize(glm::vec3(world[2]));
  view.projection = view.orthographic ? orthographic_projection(view.orthographic_size, view.aspect_ratio,
                                                                view.near_plane, view.far_plane)
                                      : perspective_projection(view.fov, view.aspect_ratio, view.near_plane,
                                                               view.far_plane);
  view.inverse_projection = glm::inverse(view.projection);
  view.view_projection = view.projection * view.view;
  view.inverse_view_projection = view.inverse_view * view.inverse_projection;
}

void ray_through(const CameraView& view, const glm::vec2& viewport, glm::vec3& origin, glm::vec3& direction)
{
  // The projection points clip y down, as the viewport; depth is reversed: 1 on the near plane,
  // 0 on the far one.
  const glm::vec2 ndc = viewport * 2.0f - 1.0f;
  glm::vec4 near_point = view.inverse_view_projection * glm::vec4(ndc, 1.0f, 1.0f);
  glm::vec4 far_point = view.inverse_view_projection * glm::vec4(ndc, 0.0f, 1.0f);
  near_point /= near_point.w;
  far_point /= far_point.w;
  origin = glm::vec3(near_point);
  direction = glm::normalize(glm::vec3(far_point) - glm::vec3(near_point));
}

CameraView fallback_camera_view(float aspect_ratio)
{
  CameraView view;
  view.aspect_ratio = std::isfinite(aspect_ratio) && aspect_ratio > 0.0f ? aspect_ratio : 1.0f;
  const glm::vec3 position(0.0f, 24.0f, 48.0f);
  finish_camera_view(view, glm::inverse(glm::lookAt(position, glm::vec3(0.0f), glm::vec3(0.0f, 1.0f, 0.0f))));
  return view;
}

ViewFrustum frustum_of(const CameraView& view)
{
  // Vulkan clip space with reversed depth: -w <= x, y <= w and 0 <= z <= w (z = w at the near
  // plane), read from the rows of the view-projection matrix.
  const glm::mat4 m = glm::transpose(view.view_projection);
  const glm::vec4 raw[6] = {m[3] + m[0], m[3] - m[0], m[3] + m[1], m[3] - m[1], m[2], m[3] - m[2]};
  ViewFrustum frustum;
  for (u32 i = 0; i < 6; ++i)
  {
    const float length = glm::length(glm::vec3(raw[i]));
    frustum.usable[i] = std::isfinite(length) && length > 1e-20f;
    frustum.planes[i] = frustum.usable[i] ? raw[i] / length : glm::vec4(0.0f);
  }
  return frustum;
}

bool sphere_in_frustum(const ViewFrustum& frustum, const glm::vec3& center, float radius)
{
  if (!std::isfinite(center.x) || !std::isfinite(center.y) || !std::isfinite(center.z) ||
      !std::isfinite(radius))
    return false;
  for (u32 i = 0; i < 6; ++i)
    if (frustum.usable[i] && glm::dot(glm::vec3(frustum.planes[i]), center) + frustum.planes[i].w < -radius)
      return false;
  return true;
}
} // namespace Lumbra::Renderer
