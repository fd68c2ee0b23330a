// The editor's overlays through the debug geometry and the interface's background list.
#include "editor/overlays.h"

#include "core/components/camera_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/light_manager.h"
#include "core/components/node_manager.h"
#include "core/components/particle_manager.h"
#include "core/components/sound_manager.h"
#include "core/components/world.h"
#include "editor/editor_ui.h"
#include "renderer/src/debug_geometry.h"

#include <glm/gtc/quaternion.hpp>
#include <imgui.h>

#include <cmath>

namespace Lumbra::Editor::Overlays
{
namespace
{
using Core::Ref;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace DebugGeometry = Renderer::DebugGeometry;

// 41 lines each way, indices -20 to 20 around the centre.
constexpr int grid_half_lines = 20;
const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);

bool usable(const Nodes::Bounds& bounds)
{
  // Only x is tested. Bounds with min above max are treated as empty and skipped.
  return bounds.min.x <= bounds.max.x && std::isfinite(bounds.min.x) && std::isfinite(bounds.max.x);
}

void add_bounds(const Nodes::Bounds& bounds, const glm::vec4& color)
{
  // Axis-aligned boxes take their centre and half extents from min and max.
  if (usable(bounds))
    DebugGeometry::add_box((bounds.min + bounds.max) * 0.5f, (bounds.max - bounds.min) * 0.5f, identity,
                           color);
}

void draw_grid(const glm::vec3& camera, float spacing)
{
  if (!(spacing > 0.0f) || !std::isfinite(camera.x) || !std::isfinite(camera.z))
    spacing = 1.0f;
  // The centre snaps to a multiple of spacing, so lines stay fixed as the camera moves, e.g.
  // camera x 3.4 with spacing 2 gives round(1.7) * 2 = 4.
  const glm::vec2 centre = glm::round(glm::vec2(camera.x, camera.z) / spacing) * spacing;
  const float extent = float(grid_half_lines) * spacing;
  for (int i = -grid_half_lines; i <= grid_half_lines; ++i)
  {
    const float offset = float(i) * spacing;
    const glm::vec4 color = i == 0 ? glm::vec4(0.8f, 0.8f, 0.8f, 0.6f) : glm::vec4(0.5f, 0.5f, 0.5f, 0.35f);
    // All lines lie at y 0. This one runs along z and the next along x.
    DebugGeometry::add_line({centre.x + offset, 0.0f, centre.y - extent},
                            {centre.x + offset, 0.0f, centre.y + extent}, color);
    DebugGeometry::add_line({centre.x - extent, 0.0f, centre.y + offset},
                            {centre.x + extent, 0.0f, centre.y + offset}, color);
  }
}

// The icon name of an entity's first component with one, or nullptr.
const char* icon_of(Ref entity)
{
  // Checked in this order, so an entity with both a light and a camera shows the light icon.
  if (Core::Components::LightManager::get_component(entity).valid())
    return "lightbulb-o";
  if (Core::Components::CameraManager::get_component(entity).valid())
    return "video-camera";
  if (Core::Components::SoundManager::get_component(entity).valid())
    return "volume-up";
  if (Core::Components::ParticleManager::get_component(entity).valid())
    return "fire";
  return nullptr;
}

void draw_icons(const Switches& switches, Ref selected, const glm::mat4& view_projection,
                const glm::vec2& display)
{
  // The background list puts icons beneath the editor's windows.
  ImDrawList* list = ImGui::GetBackgroundDrawList();
  for (Ref entity : Entities::get_entities())
  {
    // The selected entity is governed by `icon`, every other entity by `overlay_icons`.
    if (entity == selected ? !switches.icon : !switches.overlay_icons)
      continue;
    const char* name = icon_of(entity);
    const char* text = name ? EditorUi::icon(name) : "";
    // Entities whose icon text is empty are skipped.
    if (!*text)
      continue;
    const glm::vec4 clip =
        view_projection * glm::vec4(Nodes::get_world_position(Entities::get_node(entity)), 1.0f);
    // Points behind the camera are skipped.
    if (!(clip.w > 1e-4f))
      continue;
    const glm::vec2 pixel = (glm::vec2(clip) / clip.w * 0.5f + 0.5f) * display;
    // Icons that land outside the display are culled.
    if (pixel.x < 0.0f || pixel.y < 0.0f || pixel.x > display.x || pixel.y > display.y)
      continue;
    const ImU32 color = entity == selected ? IM_COL32(255, 200, 80, 255) : IM_COL32(255, 255, 255, 210);
    // Shifted 8 pixels up and left to roughly centre the glyph on the point.
    list->AddText(ImVec2(pixel.x - 8.0f, pixel.y - 8.0f), color, text);
  }
}
} // namespace

void draw(const Switches& switches, Ref selected, const glm::mat4& view_projection, const glm::vec2& display,
          const glm::vec3& camera, float spacing)
{
  // Without debug geometry nothing is drawn, including the icons.
  if (!DebugGeometry::is_initialized())
    return;
  if (switches.grid)
    draw_grid(camera, spacing);
  if (switches.world_bounds)
    add_bounds(Core::Components::World::get_world_bounds(), glm::vec4(0.3f, 0.8f, 1.0f, 1.0f));
  if (switches.all_bounds)
    for (Ref entity : Entities::get_entities())
      add_bounds(Nodes::get_world_bounds(Entities::get_node(entity)), glm::vec4(0.6f, 0.6f, 0.9f, 0.6f));
  // `selected` may be invalid, so liveness is checked once before any per-selection drawing.
  const bool selected_live = Entities::is_live(selected);
  if (switches.current_bounds && selected_live)
    add_bounds(Nodes::get_world_bounds(Entities::get_node(selected)), glm::vec4(1.0f, 0.75f, 0.2f, 1.0f));
  if (switches.component_visualization && selected_live)
  {
    const Ref light = Core::Components::LightManager::get_component(selected);
    const float radius = light.valid() ? Core::Components::LightManager::get_radius(light) : 0.0f;
    // A light with no positive, finite radius draws no sphere.
    if (radius > 0.0f && std::isfinite(radius))
      DebugGeometry::add_sphere(Nodes::get_world_position(Entities::get_node(selected)), radius,
                                glm::vec4(1.0f, 0.9f, 0.4f, 0.8f));
  }
  // Icons use the interface's draw list, so they need a current ImGui context.
  if (ImGui::GetCurrentContext() && (switches.overlay_icons || switches.icon))
    draw_icons(switches, selected, view_projection, display);
}
} // namespace Lumbra::Editor::Overlays
