// The frustum manager: the first view's per-node visibility.
#include "core/components/frustum_manager.h"

#include "core/components/node_manager.h"
#include "core/log.h"
#include "renderer/src/draw_calls.h"

namespace Lumbra::Core::Components::FrustumManager
{
namespace
{
namespace Nodes = NodeManager;

// Runs for every camera the renderer makes current, but tests only slot 0, the first view; other
// cameras leave the results as they were.
void on_camera(const Renderer::CameraView& view, u32 camera_slot)
{
  if (camera_slot == 0)
    test_first_view(view);
}
} // namespace

void init()
{
  LB_INFO("Initializing Frustum Manager...");
}

void attach_to_renderer()
{
  // With no draw-call renderer, nothing is registered and test_first_view only runs if called
  // directly.
  if (Renderer::DrawCalls::is_initialized())
    Renderer::DrawCalls::add_render_data_updater(&on_camera);
}

void test_first_view(const Renderer::CameraView& view)
{
  // Occluded flags are written only while draw calls are initialized; otherwise each node keeps
  // its previous flag.
  const bool occlusion_known = Renderer::DrawCalls::is_initialized();
  const Renderer::ViewFrustum frustum = Renderer::frustum_of(view);
  for (u32 i = 0; i < Nodes::get_num_active(); ++i)
  {
    const Ref node = Nodes::get_node_at(i);
    const Nodes::BoundingSphere sphere = Nodes::get_bounding_sphere(node);
    Nodes::set_first_view_result(node, Renderer::sphere_in_frustum(frustum, sphere.center, sphere.radius));
    if (occlusion_known)
      Nodes::set_occluded(node, Renderer::DrawCalls::is_occluded(Nodes::get_entity(node)));
  }
}
} // namespace Lumbra::Core::Components::FrustumManager
