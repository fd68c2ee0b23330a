// The frustum manager: each frame the first view's frustum test of every node (bit 0 of its view
// mask and its in-view counter) and the occluded flags the occlusion queries found, so gameplay
// (despawning out of sight) and the light list know what the player sees.
#pragma once
#include "renderer/src/camera_view.h"

namespace Lumbra::Core::Components::FrustumManager
{
// Logs "Initializing Frustum Manager...".
void init();
// Asks the renderer to run the test whenever the first camera of a frame becomes current. Without
// a renderer no test runs and every node keeps counting as inside.
void attach_to_renderer();
// Tests every node's bounding sphere against the view and copies the nodes' occluded flags from
// the occlusion results of their entities' draws.
void test_first_view(const Renderer::CameraView& view);
} // namespace Lumbra::Core::Components::FrustumManager
