// The generic render passes a configuration describes: `GenericClear` (clears or loads its
// outputs), `GenericFullscreen` (one triangle over the viewport with a fragment program reading
// its inputs) and `GenericMesh` (the draw calls of material passes), all derived from
// `RenderPass::Base`, which owns the outputs, render pass and framebuffers. The renderer holds
// them in generic pass entries: the object and callables bound to its class.
#pragma once
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/renderer_config.h"
#include "renderer/src/resources_gpu_program.h"

#include <vulkan/vulkan.h>

#include <new>

namespace Lumbra::Renderer::RenderPass
{
// The clear colour of an output of `format`: floats for float and normalised formats, the values
// clamped to the integer range for integer formats (NaN clears to 0).
VkClearColorValue clear_color_value(VkFormat format, const float (&values)[4]);

class Base
{
public:
  virtual ~Base();
  // Creates the render pass and framebuffers from the outputs. False (logged) when an output
  // image does not exist or the outputs do not fit together; the pass is then unusable.
  virtual bool init(const GenericPassDescription& description);
  virtual void execute(float elapsed, Core::Ref camera) = 0;

  void set_enabled(bool value) { enabled = value; }
  bool is_enabled() const { return enabled; }
  Core::Name get_name() const { return name; }
  Core::Ref get_render_pass() const { return render_pass; }
  u32 get_framebuffer_count() const { return u32(framebuffers.size()); }

protected:
  // Begins the render pass on this frame's framebuffer with the outputs' clear values and sets
  // the viewport and scissor. False when the pass has no render pass.
  bool begin(VkCommandBuffer command_buffer, VkSubpassContents contents = VK_SUBPASS_CONTENTS_INLINE);
  void end(VkCommandBuffer command_buffer);
  // The framebuffer begin() uses this frame, and the viewport it sets (secondary command buffers
  // set the same one themselves: dynamic state is not inherited).
  Core::Ref current_framebuffer() const;
  VkViewport viewport() const;

  Core::Name name;
  bool enabled = true;
  RenderSize viewport_size = RenderSize::Full;
  Core::Array<PassOutput> outputs;
  bool draws_to_backbuffer = false;
  Core::Ref render_pass;
  Core::Array<Core::Ref> framebuffers; // one per swapchain image with a "Backbuffer" output
  glm::uvec2 extent{0, 0};
};

class GenericClear : public Base
{
public:
  void execute(float elapsed, Core::Ref camera) override;
};

class GenericFullscreen : public Base
{
public:
  ~GenericFullscreen() override;
  // Also reflects the programs' set-0 resources, binds the inputs and creates the layout,
  // pipeline and one set-0 set per frame in flight.
  bool init(const GenericPassDescription& description) override;
  void execute(float elapsed, Core::Ref camera) override;
  Core::Ref get_pipeline() const { return pipeline; }

private:
  bool write_inputs(const GenericPassDescription& description, Core::Array<ReflectedResource>& resources);
  // This frame's dynamic offsets; false when per-instance memory ran out (the draw is skipped).
  bool fill_dynamic_offsets(u32 frame);

  // A dynamic uniform binding of set 0, in binding order: what feeds it ("PerInstance" from a
  // uniform buffer definition of the configuration, or "PerFrame").
  struct DynamicBinding
  {
    u8 type = 0; // 0 per-instance fragment, 1 per-instance vertex, 5 per-frame fragment, 6 per-frame vertex
    Core::Name definition;
    u32 range = 0;
  };
  Core::Ref layout;
  Core::Ref pipeline;
  VkDescriptorSet sets[RenderSystem::frames_in_flight] = {};
  Core::Array<DynamicBinding> dynamic_bindings;
  Core::Array<u32> dynamic_offsets;
};

class GenericMesh : public Base
{
public:
  bool init(const GenericPassDescription& description) override;
  void execute(float elapsed, Core::Ref camera) override;
  const Core::Array<Core::Name>& get_material_passes() const { return material_passes; }

private:
  void read_occlusion(u32 frame);
  void create_occlusion_pool(u32 frame, const Core::Array<Core::Ref>& draws);

  Core::Array<Core::Name> material_passes;
  u8 render_order = 0;
  bool writes_occlusion = false;
  bool reads_occlusion = false;
  bool collects_voxels = false;
};

// The occlusion query pool a writing step left in a frame slot (with the owner of each query),
// which a reading step consumes when the slot comes round again.
VkQueryPool get_occlusion_pool(u32 frame);
const Core::Array<Core::Ref>& get_occlusion_owners(u32 frame);
// Hands every slot's pool to deferred destruction (shutdown, tests).
void release_occlusion_pools();
} // namespace Lumbra::Renderer::RenderPass

namespace Lumbra::Renderer
{
// A generic pass of the step list: the object and the callables bound to its class.
struct GenericPassEntry
{
  RenderPass::Base* pass = nullptr;
  Core::Name type;
  Core::Name name;
  bool (*init)(RenderPass::Base* pass, const GenericPassDescription& description) = nullptr;
  void (*execute)(RenderPass::Base* pass, float elapsed, Core::Ref camera) = nullptr;
  void (*destroy)(RenderPass::Base* pass) = nullptr;
  void (*set_enabled)(RenderPass::Base* pass, bool enabled) = nullptr;
  bool (*is_enabled)(const RenderPass::Base* pass) = nullptr;
  bool valid() const { return pass != nullptr; }
};

// A fresh object of class T (on the main heap) with its entry.
template <typename T> GenericPassEntry init_generic_render_pass_entry(Core::Name type)
{
  GenericPassEntry entry;
  void* memory = Core::Memory::allocate_aligned(Core::Memory::main_heap(), sizeof(T), alignof(T));
  entry.pass = new (memory) T();
  entry.type = type;
  entry.init = [](RenderPass::Base* pass, const GenericPassDescription& description)
  { return static_cast<T*>(pass)->init(description); };
  entry.execute = [](RenderPass::Base* pass, float elapsed, Core::Ref camera)
  { static_cast<T*>(pass)->execute(elapsed, camera); };
  entry.destroy = [](RenderPass::Base* pass)
  {
    static_cast<T*>(pass)->~T();
    Core::Memory::free(Core::Memory::main_heap(), pass);
  };
  entry.set_enabled = [](RenderPass::Base* pass, bool enabled) { pass->set_enabled(enabled); };
  entry.is_enabled = [](const RenderPass::Base* pass) { return pass->is_enabled(); };
  return entry;
}
} // namespace Lumbra::Renderer
