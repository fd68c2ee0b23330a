// The GPU side of voxel shape components: per component slot the buffers, voxel images and draws
// it owns, the creation and release of those objects along the sizing and rebuild paths, and the
// per-camera collection of the draws with their instance data.
#include "core/voxels/voxel_shape_render.h"

#include "core/components/node_manager.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_shape_manager.h"
#include "renderer/src/bindless.h"
#include "renderer/src/draw_calls.h"
#include "renderer/src/gpu_memory.h"
#include "renderer/src/materials.h"
#include "renderer/src/picking.h"
#include "renderer/src/render_system.h"
#include "renderer/src/resources_buffer.h"
#include "renderer/src/resources_image.h"

#include <glm/gtc/matrix_transform.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace Lumbra::Core::Voxels::VoxelShapeRender
{
namespace
{
namespace Buffers = Renderer::ResourcesBuffer;
namespace Images = Renderer::ResourcesImage;
namespace Draws = Renderer::DrawCalls;
namespace Nodes = Components::NodeManager;
namespace Shapes = VoxelShapeManager;

constexpr float default_area_threshold = 0.25f;

// Draw kinds of a component: the full surface and the compound, each for the G-buffer and for
// occlusion queries.
enum Kind : u32
{
  surface = 0,
  compound = 1,
};

// The two voxel images of a component.
enum ImageKind : u32
{
  grid_image = 0,
  brick_image = 1,
};

struct SlotObjects
{
  Ref component; // slot form with generation; invalid when the slot holds nothing
  Ref grid_buffer;
  Ref brick_buffer;
  Ref index_buffers[2];
  Ref draws[2][2]; // [occlusion variant][kind]
  glm::u16vec3 dimensions{0};
  Ref images[2];                    // by ImageKind
  i32 image_indices[2] = {-1, -1};  // their bindless indices, kept for jobs
  glm::u16vec3 image_dimensions{0}; // the grid size the pair was made for
  bool images_published = false;    // a frame has started since the pair was made
};

struct State
{
  Array<SlotObjects> slots;     // by component slot
  Array<u32> unpublished_slots; // slots whose new image pair waits for a frame start
  bool frame_start_hooked = false;
} state;

SlotObjects* objects_of(Ref component)
{
  if (!component.valid() || component.index() >= state.slots.size())
    return nullptr;
  SlotObjects& objects = state.slots[component.index()];
  return objects.component == component ? &objects : nullptr;
}

SlotObjects& claim(Ref component)
{
  if (component.index() >= state.slots.size())
    state.slots.resize(size_t(component.index()) + 1);
  SlotObjects& objects = state.slots[component.index()];
  if (objects.component != component)
  {
    // A slot reused by a new component: whatever the old one left is released first.
    if (objects.component.valid())
      release(objects.component);
    objects = SlotObjects{};
    objects.component = component;
  }
  return objects;
}

void destroy_buffer(Ref& buffer)
{
  if (buffer.valid() && Buffers::is_initialized())
    Buffers::destroy_buffer(buffer);
  buffer = invalid_ref;
}

void destroy_images(SlotObjects& objects)
{
  for (Ref& image : objects.images)
  {
    if (image.valid() && Images::is_initialized())
      Images::destroy_image(image);
    image = invalid_ref;
  }
  objects.image_indices[grid_image] = objects.image_indices[brick_image] = -1;
  objects.image_dimensions = glm::u16vec3(0);
  objects.images_published = false;
}

// An empty 3D R8UInt image, cleared to 0 (no voxel) in the layout the lighting passes read.
Ref create_voxel_image(glm::uvec3 extent)
{
  Renderer::ImageDescription description;
  description.name = LB_NAME("_VoxelDataImageGpu");
  description.format = Renderer::Format::R8UInt;
  description.usage =
      Renderer::ImageUsage::sampled | Renderer::ImageUsage::storage | Renderer::ImageUsage::volume;
  description.extent = extent;
  description.layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  Ref image = Images::create_image(description);
  Images::create_resources(&image, 1);
  if (Images::get_image(image) == VK_NULL_HANDLE ||
      Images::get_bindless_index(image) == Renderer::Bindless::no_index)
  {
    LB_WARNING("A voxel image of %u x %u x %u texels could not be created.", extent.x, extent.y, extent.z);
    Images::destroy_image(image);
    return invalid_ref;
  }
  return image;
}

// The descriptors of images made before a frame start are in that frame's sets once it has begun,
// and in the other frame's sets before that one records anything.
void publish_images(VkCommandBuffer, u32)
{
  for (u32 slot : state.unpublished_slots)
  {
    if (slot < state.slots.size() && state.slots[slot].images[grid_image].valid())
      state.slots[slot].images_published = true;
  }
  state.unpublished_slots.clear();
}

// Copies the component's current grid and brick buffers into its images at the next frame start,
// when both were made for the same grid size. Buffers of another size (a rebuild that started
// before the grid was resized) leave the images empty until the next rebuild: a copy queued from
// the replaced buffers is skipped, and the clear it superseded is queued again.
void queue_image_fill(const SlotObjects& objects)
{
  if (!objects.images[grid_image].valid() || !objects.grid_buffer.valid())
    return;
  for (ImageKind kind : {grid_image, brick_image})
  {
    const Ref buffer = kind == grid_image ? objects.grid_buffer : objects.brick_buffer;
    if (objects.image_dimensions == objects.dimensions)
      Images::queue_copy_from_buffer(objects.images[kind], buffer);
    else
      Images::queue_clear(objects.images[kind], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  }
}

void destroy_draw(Ref& draw)
{
  if (draw.valid() && Draws::is_initialized())
    Draws::destroy_draw_call(draw);
  draw = invalid_ref;
}

void destroy_draws(SlotObjects& objects)
{
  for (auto& variant : objects.draws)
    for (Ref& draw : variant)
      destroy_draw(draw);
}

// A host-visible buffer of `size` bytes (rounded up to whole words: programs read storage
// buffers as words, so the last bytes of a grid must not lie past the buffer's end).
Ref create_mapped_buffer(Renderer::BufferType type, u32 size, u8** mapped)
{
  const u32 words = (size + 3u) & ~3u;
  Ref buffer;
  *mapped = Buffers::create_mapped_buffer(
      type == Renderer::BufferType::Storage ? LB_NAME("_VoxelDataBuffer") : LB_NAME("_VoxelShapeIndexBuffer"),
      type, words, buffer);
  if (!*mapped)
  {
    LB_WARNING("A voxel shape buffer of %u bytes could not be created.", size);
    return invalid_ref;
  }
  std::memset(*mapped, 0, words);
  return buffer;
}

Ref create_index_buffer(const Array<u32>& indices)
{
  if (indices.empty())
    return invalid_ref;
  const u32 bytes = static_cast<u32>(indices.size() * sizeof(u32));
  u8* mapped = nullptr;
  const Ref buffer = create_mapped_buffer(Renderer::BufferType::Index32, bytes, &mapped);
  if (!buffer.valid())
    return invalid_ref;
  std::memcpy(mapped, indices.data(), bytes);
  Renderer::GpuMemoryManager::flush(Buffers::get_allocation(buffer));
  return buffer;
}

Name pass_name(bool occlusion_variant)
{
  return occlusion_variant ? LB_NAME("OcclusionVoxel") : LB_NAME("GBufferVoxel");
}

// The draw of a kind, made when missing; invalid when the material pass does not exist.
Ref draw_for(SlotObjects& objects, Ref owner, bool occlusion_variant, Kind kind)
{
  Ref& draw = objects.draws[occlusion_variant][kind];
  const Ref buffer = objects.index_buffers[kind];
  if (!buffer.valid())
  {
    destroy_draw(draw);
    return invalid_ref;
  }
  if (!Draws::is_live(draw))
  {
    // A configuration without the pass (no occlusion step, a test's own passes) is no fault.
    const Name pass = pass_name(occlusion_variant);
    if (!Renderer::Materials::is_initialized() || Renderer::Materials::find_material_pass(pass) < 0)
      return invalid_ref;
    draw = Draws::create_draw_call(pass, objects.component, owner, sizeof(FragmentData), sizeof(VertexData));
    if (!draw.valid())
      return invalid_ref;
  }
  Draws::set_index_buffer(draw, buffer, 0, Buffers::get_size(buffer) / 4);
  Draws::set_instance_count(draw, 1);
  return draw;
}

float area_threshold()
{
  return get_setting_or<float>(LB_NAME("vs_area_threshold"), default_area_threshold);
}

// Grid space (voxel units) to world space: world position + orientation * ((p - pivot) * size).
glm::mat4 grid_to_world(Ref node, const glm::vec3& pivot)
{
  glm::mat4 world(1.0f);
  if (Nodes::is_live(node))
  {
    const glm::mat3 rotation = glm::mat3_cast(Nodes::get_world_orientation(node));
    const glm::vec3 size = Nodes::get_world_size(node);
    world[0] = glm::vec4(rotation[0] * size.x, 0.0f);
    world[1] = glm::vec4(rotation[1] * size.y, 0.0f);
    world[2] = glm::vec4(rotation[2] * size.z, 0.0f);
    world[3] = glm::vec4(Nodes::get_world_position(node), 1.0f);
  }
  return glm::translate(world, -pivot);
}

// A degenerate scale has no inverse: its normals fall back to the rotation alone.
glm::mat4 normal_matrix(const glm::mat4& world, Ref node)
{
  const glm::mat3 linear(world);
  const float determinant = glm::determinant(linear);
  if (std::isfinite(determinant) && std::abs(determinant) > 1e-12f)
    return glm::mat4(glm::transpose(glm::inverse(linear)));
  return Nodes::is_live(node) ? glm::mat4(glm::mat3_cast(Nodes::get_world_orientation(node)))
                              : glm::mat4(1.0f);
}
} // namespace

void init()
{
  if (Draws::is_initialized() && Draws::get_voxel_draw_collector() != &collect_and_update_draw_calls)
    Draws::set_voxel_draw_collector(&collect_and_update_draw_calls);
  // The render system keeps its callbacks for the process: hooked once.
  if (!state.frame_start_hooked && Renderer::RenderSystem::is_initialized())
  {
    Renderer::RenderSystem::add_frame_start_callback(&publish_images);
    state.frame_start_hooked = true;
  }
}

void shutdown()
{
  for (SlotObjects& objects : state.slots)
  {
    if (objects.component.valid())
      release(objects.component);
  }
  state.slots.clear();
  state.unpublished_slots.clear();
  if (Draws::is_initialized() && Draws::get_voxel_draw_collector() == &collect_and_update_draw_calls)
    Draws::set_voxel_draw_collector(nullptr);
}

bool is_active()
{
  return Buffers::is_initialized();
}

PendingData create_data_buffers(glm::u16vec3 dimensions)
{
  PendingData pending;
  if (!is_active())
    return pending;
  const u64 grid_size = voxel_count(dimensions);
  const u64 brick_size =
      (u64(dimensions.x) + 1) / 2 * ((u64(dimensions.y) + 1) / 2) * ((u64(dimensions.z) + 1) / 2);
  if (grid_size == 0 || grid_size > 0xFFFFFFF0ull)
    return pending;
  pending.grid_buffer = create_mapped_buffer(Renderer::BufferType::Storage, u32(grid_size), &pending.grid);
  pending.brick_buffer =
      create_mapped_buffer(Renderer::BufferType::Storage, u32(brick_size), &pending.bricks);
  if (!pending.grid_buffer.valid() || !pending.brick_buffer.valid())
  {
    discard_data_buffers(pending);
    return pending;
  }
  pending.grid_size = u32(grid_size);
  pending.brick_size = u32(brick_size);
  return pending;
}

void fill_data_buffers(PendingData& pending, const u8* grid, u32 grid_bytes, const u8* bricks,
                       u32 brick_bytes)
{
  if (pending.grid && grid)
    std::memcpy(pending.grid, grid, std::min(grid_bytes, pending.grid_size));
  if (pending.bricks && bricks)
    std::memcpy(pending.bricks, bricks, std::min(brick_bytes, pending.brick_size));
}

void discard_data_buffers(PendingData& pending)
{
  destroy_buffer(pending.grid_buffer);
  destroy_buffer(pending.brick_buffer);
  pending = PendingData{};
}

void finalize(Ref component, Ref owner_entity, glm::u16vec3 dimensions, PendingData& pending,
              const Array<u32>& surface_indices, const Array<u32>& compound_indices)
{
  if (!is_active())
  {
    pending = PendingData{};
    return;
  }
  // The draw call manager may have started after the voxel shapes.
  init();
  SlotObjects& objects = claim(component);
  if (pending.grid_buffer.valid())
  {
    // The jobs wrote through the mapping; make their bytes visible to the device.
    Renderer::GpuMemoryManager::flush(Buffers::get_allocation(pending.grid_buffer));
    Renderer::GpuMemoryManager::flush(Buffers::get_allocation(pending.brick_buffer));
    destroy_buffer(objects.grid_buffer);
    destroy_buffer(objects.brick_buffer);
    objects.grid_buffer = pending.grid_buffer;
    objects.brick_buffer = pending.brick_buffer;
    objects.dimensions = dimensions;
    queue_image_fill(objects);
  }
  pending = PendingData{};

  destroy_buffer(objects.index_buffers[surface]);
  destroy_buffer(objects.index_buffers[compound]);
  objects.index_buffers[surface] = create_index_buffer(surface_indices);
  objects.index_buffers[compound] = create_index_buffer(compound_indices);

  if (!objects.index_buffers[surface].valid() || !objects.grid_buffer.valid() || !Draws::is_initialized())
  {
    destroy_draws(objects);
    return;
  }
  for (bool occlusion_variant : {false, true})
  {
    for (Kind kind : {surface, compound})
    {
      // Occlusion draws are made when a step first asks for them; existing ones follow the new buffers.
      if (occlusion_variant && !objects.draws[1][kind].valid())
        continue;
      draw_for(objects, owner_entity, occlusion_variant, kind);
    }
  }
}

void release(Ref component)
{
  SlotObjects* objects = objects_of(component);
  if (!objects)
    return;
  destroy_draws(*objects);
  destroy_images(*objects);
  destroy_buffer(objects->grid_buffer);
  destroy_buffer(objects->brick_buffer);
  destroy_buffer(objects->index_buffers[surface]);
  destroy_buffer(objects->index_buffers[compound]);
  *objects = SlotObjects{};
}

void size_images(Ref component, glm::u16vec3 dimensions)
{
  if (!Images::is_initialized() || !component.valid())
    return;
  init();
  SlotObjects& objects = claim(component);
  if (objects.images[grid_image].valid() && objects.image_dimensions == dimensions)
    return;
  destroy_images(objects);
  if (voxel_count(dimensions) == 0)
    return;
  const glm::uvec3 grid_extent(dimensions);
  objects.images[grid_image] = create_voxel_image(grid_extent);
  objects.images[brick_image] = create_voxel_image((grid_extent + 1u) / 2u);
  if (!objects.images[grid_image].valid() || !objects.images[brick_image].valid())
  {
    destroy_images(objects);
    return;
  }
  for (ImageKind kind : {grid_image, brick_image})
    objects.image_indices[kind] = i32(Images::get_bindless_index(objects.images[kind]));
  objects.image_dimensions = dimensions;
  state.unpublished_slots.push_back(component.index());
  // Buffers of this size (a grid sized back before its rebuild) fill the pair at once.
  if (objects.dimensions == dimensions)
    queue_image_fill(objects);
}

ImageIndices get_image_indices(Ref component)
{
  const SlotObjects* objects = objects_of(component);
  if (!objects || !objects->images_published)
    return {};
  return {objects->image_indices[brick_image], objects->image_indices[grid_image]};
}

float projected_size(const Renderer::CameraView& view, const glm::vec3& center, float radius)
{
  if (view.orthographic)
    return view.orthographic_size > 0.0f ? std::min(radius / view.orthographic_size, 1.0f) : 1.0f;
  const glm::vec3 offset = center - view.position;
  const float distance = glm::dot(offset, view.forward);
  if (glm::dot(offset, offset) <= radius * radius)
    return 1.0f;
  if (distance <= 0.0f)
    return -1.0f;
  // The sphere's projected disc, in units of the half viewport: pi/4 (r fx / d) (r fy / d).
  const float fx = std::abs(view.projection[0][0]);
  const float fy = std::abs(view.projection[1][1]);
  const float area = 0.25f * 3.14159265f * (radius * fx / distance) * (radius * fy / distance);
  return std::min(std::sqrt(area), 1.0f);
}

void collect_and_update_draw_calls(Array<Ref>& draws, const Renderer::CameraView& view,
                                   bool occlusion_variant)
{
  if (!is_active() || !Draws::is_initialized())
    return;
  const float threshold = area_threshold();
  // A step that writes occlusion but whose configuration has no occlusion pass for voxels (a
  // G-buffer step with queries) draws the ordinary G-buffer draws.
  const bool variant = occlusion_variant && Renderer::Materials::is_initialized() &&
                       Renderer::Materials::find_material_pass(LB_NAME("OcclusionVoxel")) >= 0;
  for (SlotObjects& objects : state.slots)
  {
    const Ref component = objects.component;
    if (!component.valid() || !objects.index_buffers[surface].valid() || !Shapes::is_live(component))
      continue;
    const Ref node = Shapes::get_node(component);
    const Ref owner = Shapes::get_entity(component);
    if (Nodes::is_live(node) && Nodes::is_disabled(node))
      continue;
    const u32 grid_index = Buffers::get_bindless_index(objects.grid_buffer);
    const Ref palette_buffer = PaletteManager::get_buffer(Shapes::get_palette(component));
    const u32 palette_index = Buffers::get_bindless_index(palette_buffer);
    if (grid_index == Renderer::Bindless::no_index || palette_index == Renderer::Bindless::no_index)
      continue; // nothing to colour it with: drawing would read outside the arrays

    const glm::vec3 pivot = Shapes::get_pivot(component);
    const glm::mat4 world = grid_to_world(node, pivot);
    const LocalBounds bounds = Shapes::get_local_bounds(component);
    const glm::vec3 center = glm::vec3(world * glm::vec4((bounds.min + bounds.max) * 0.5f, 1.0f));
    const glm::vec3 size = Nodes::is_live(node) ? glm::abs(Nodes::get_world_size(node)) : glm::vec3(1.0f);
    const float radius =
        glm::length((bounds.max - bounds.min) * 0.5f) * std::max(size.x, std::max(size.y, size.z));

    const float projected = projected_size(view, center, radius);
    const bool use_compound =
        objects.index_buffers[compound].valid() && projected >= 0.0f && projected <= threshold;
    Ref draw = draw_for(objects, owner, variant, use_compound ? compound : surface);
    if (!Draws::is_live(draw))
      continue;

    VertexData vertex;
    vertex.world_view_projection = view.view_projection * world;
    vertex.world = world;
    vertex.normal_matrix = normal_matrix(world, node);
    vertex.dimensions = glm::uvec4(glm::uvec3(objects.dimensions), 0u);
    std::memcpy(Draws::get_vertex_data(draw), &vertex, sizeof(vertex));
    FragmentData fragment;
    fragment.grid_buffer = grid_index;
    fragment.palette_buffer = palette_index;
    fragment.owner_id =
        Renderer::Picking::is_initialized() ? Renderer::Picking::owner_id(owner) : Renderer::Picking::no_id;
    fragment.dimensions = vertex.dimensions;
    std::memcpy(Draws::get_fragment_data(draw), &fragment, sizeof(fragment));

    const glm::vec3 offset =
        (Nodes::is_live(node) ? Nodes::get_world_position(node) : glm::vec3(0.0f)) - view.position;
    const double squared = double(glm::dot(offset, offset));
    Draws::set_sort_key(draw, std::isfinite(squared) ? u64(std::min(squared, 1.8e19)) : ~0ull);
    Buffers::mark_used(objects.grid_buffer);
    Buffers::mark_used(palette_buffer);
    Buffers::mark_used(objects.index_buffers[use_compound ? compound : surface]);
    draws.push_back(draw);
  }
}

Objects get_objects(Ref component)
{
  const auto* objects = objects_of(component);
  if (!objects)
    return {};
  return {objects->grid_buffer,
          objects->brick_buffer,
          objects->index_buffers[surface],
          objects->index_buffers[compound],
          objects->draws[0][surface],
          objects->draws[0][compound],
          objects->images[grid_image],
          objects->images[brick_image]};
}
} // namespace Lumbra::Core::Voxels::VoxelShapeRender
