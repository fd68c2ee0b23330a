// The editor's undo history.
#include "editor/undo.h"

#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/properties.h"
#include "core/components/world.h"
#include "core/log.h"
#include "core/particles/particle_effects.h"
#include "core/voxels/palette_manager.h"
#include "renderer/src/post_effects.h"

#include <deque>

namespace Lumbra::Editor::Undo
{
namespace
{
using Core::Name;
using Core::Ref;
using Core::Variant;

// One recorded edit: undo writes `before` to the target, redo writes `after`.
struct Step
{
  Target target;
  Variant before;
  Variant after;
};

struct State
{
  // Bounded by capacity in record, which drops from the front.
  std::deque<Step> done; // newest at the back
  // Steps undone, the most recent at the back; any new record empties it, ending the redo branch.
  std::deque<Step> undone;
  // Zero means no step is open; record joins an edit into the newest step only while this matches
  // a nonzero interaction.
  u32 open_interaction = 0; // the interaction the newest step still takes edits from
  // The world generation last seen; follow_world clears the history when the world's differs.
  u32 world_generation = 0;
} state;

bool same_target(const Target& a, const Target& b)
{
  // All five fields must match; `entry` keeps its default 0 outside palette targets, so it does
  // not split their steps.
  return a.kind == b.kind && a.type == b.type && a.object == b.object && a.property == b.property &&
         a.entry == b.entry;
}

// Only these three resource types have a storage; any other type gives null, so its targets read
// as gone.
Core::ComponentStorage* resource_storage(Name type)
{
  if (type == LB_NAME("PostEffect"))
    return &Renderer::PostEffects::get_storage();
  if (type == LB_NAME("ParticleEffect"))
    return &Core::Particles::ParticleEffects::get_storage();
  if (type == LB_NAME("Palette"))
    return &Core::Voxels::PaletteManager::get_storage();
  return nullptr;
}

bool live_resource(Name type, Ref resource)
{
  const Core::ComponentStorage* storage = resource_storage(type);
  // A storage without a block counts as holding no live resource.
  return storage && storage->block && Core::is_live(*storage, resource);
}

// The component of `target`'s entity, or the invalid handle.
Ref component_of(const Target& target, const Core::ComponentOperations*& operations)
{
  // A missing operations table, a missing get_component or a dead entity all give the invalid
  // handle.
  operations = Core::get_component_operations(target.type);
  if (!operations || !operations->get_component || !Core::Components::EntityManager::is_live(target.object))
    return Core::invalid_ref;
  return operations->get_component(target.object);
}

// Post effect property index from its name, property_count when unknown.
u32 post_effect_property(Name property)
{
  return Renderer::PostEffects::find_property(property.text());
}

// A world loaded or unloaded since the history was last looked at: its steps name what is gone.
void follow_world()
{
  const u32 generation = Core::Components::World::get_world_generation();
  if (generation == state.world_generation)
    return;
  state.world_generation = generation;
  clear();
}

// The caller has already popped the step, so on failure it is in neither list and is lost.
bool step_to(const Step& step, const Variant& value, const char* what)
{
  if (apply(step.target, value))
    return true;
  LB_WARNING("The %s of '%s' was not applied: what it changed is gone.", what, step.target.property.text());
  return false;
}
} // namespace

Variant read(const Target& target)
{
  switch (target.kind)
  {
  case Target::Kind::component:
  {
    const Core::ComponentOperations* operations = nullptr;
    const Ref component = component_of(target, operations);
    // Both a valid component and a get_property function are needed; otherwise an empty Variant.
    return component.valid() && operations->get_property
               ? operations->get_property(component, target.property.text())
               : Variant{};
  }
  case Target::Kind::resource:
    // live_resource being true means resource_storage returned a storage, so the dereference has
    // one.
    return live_resource(target.type, target.object)
               ? Core::get_property(*resource_storage(target.type), target.object, target.property.text())
               : Variant{};
  case Target::Kind::post_effect_factor:
  {
    const u32 index = post_effect_property(target.property);
    if (!Renderer::PostEffects::is_live(target.object) || index >= Renderer::PostEffects::property_count)
      return Variant{};
    return Variant::of(Core::ValueTypes::float_type(),
                       Renderer::PostEffects::get_description(target.object).factors[index]);
  }
  case Target::Kind::palette_entry:
  {
    namespace Palettes = Core::Voxels::PaletteManager;
    if (!live_resource(LB_NAME("Palette"), target.object) || target.entry >= Palettes::num_entries)
      return Variant{};
    const u32* words = Palettes::get_words(target.object);
    // The words are three planes of num_entries each; with N entries, entry 5 reads words 5, N + 5
    // and 2N + 5.
    const glm::uvec3 entry(words[target.entry], words[Palettes::num_entries + target.entry],
                           words[2 * Palettes::num_entries + target.entry]);
    return Variant::of(Core::ValueTypes::uvec3(), entry);
  }
  }
  return Variant{};
}

bool apply(const Target& target, const Variant& value)
{
  switch (target.kind)
  {
  case Target::Kind::component:
  {
    const Core::ComponentOperations* operations = nullptr;
    const Ref component = component_of(target, operations);
    // A refused value returns before any refresh, leaving the component unrefreshed.
    if (!component.valid() || !operations->set_property ||
        !operations->set_property(component, target.property.text(), value))
      return false;
    // Node edits ask for a transform update; every other component type is refreshed by its type
    // name.
    if (target.type == LB_NAME("Node"))
      Core::Components::NodeManager::request_transform_update(component);
    else
      Core::refresh_component(target.type, component);
    return true;
  }
  case Target::Kind::resource:
    return live_resource(target.type, target.object) &&
           Core::set_property(*resource_storage(target.type), target.object, target.property.text(), value);
  case Target::Kind::post_effect_factor:
  {
    const u32 index = post_effect_property(target.property);
    // A value of another type is refused, never reinterpreted as a float.
    if (!Renderer::PostEffects::is_live(target.object) || index >= Renderer::PostEffects::property_count ||
        value.type != Core::ValueTypes::float_type())
      return false;
    // The whole description is copied, one factor changed, and written back.
    Renderer::PostEffects::PostEffectDescription description =
        Renderer::PostEffects::get_description(target.object);
    description.factors[index] = value.as<float>();
    Renderer::PostEffects::set_description(target.object, description);
    return true;
  }
  case Target::Kind::palette_entry:
  {
    namespace Palettes = Core::Voxels::PaletteManager;
    if (!live_resource(LB_NAME("Palette"), target.object) || target.entry >= Palettes::num_entries ||
        value.type != Core::ValueTypes::uvec3())
      return false;
    const glm::uvec3 entry = value.as<glm::uvec3>();
    u32* words = Palettes::get_words(target.object);
    words[target.entry] = entry.x;
    words[Palettes::num_entries + target.entry] = entry.y;
    words[2 * Palettes::num_entries + target.entry] = entry.z;
    // The upload comes after all three planes are written.
    Palettes::upload(target.object);
    return true;
  }
  }
  return false;
}

void record(const Target& target, const Variant& before, const Variant& after, u32 interaction)
{
  // Steps from a previous world are cleared before this edit can join or follow them.
  follow_world();
  state.undone.clear();
  // Example: a drag with interaction 7 over one float records 1→2, 2→3 and 3→4; the second and
  // third only replace `after`, leaving one step 1→4.
  if (interaction != 0 && interaction == state.open_interaction && !state.done.empty() &&
      same_target(state.done.back().target, target))
  {
    state.done.back().after = after;
    return;
  }
  state.done.push_back(Step{target, before, after});
  // The step beyond capacity pushes out the oldest, so at most capacity steps remain.
  if (state.done.size() > capacity)
    state.done.pop_front();
  // Recording with interaction 0 stores 0, so the next record always starts a new step.
  state.open_interaction = interaction;
}

bool undo()
{
  follow_world();
  // Undo or redo closes the open step, so a later edit from the same drag starts a new one.
  state.open_interaction = 0;
  if (state.done.empty())
    return false;
  // Copied before pop_back, which would leave a reference dangling.
  const Step step = state.done.back();
  state.done.pop_back();
  if (!step_to(step, step.before, "undo"))
    return false;
  // Only a step that applied moves to the other list.
  state.undone.push_back(step);
  return true;
}

bool redo()
{
  follow_world();
  state.open_interaction = 0;
  if (state.undone.empty())
    return false;
  const Step step = state.undone.back();
  state.undone.pop_back();
  if (!step_to(step, step.after, "redo"))
    return false;
  state.done.push_back(step);
  return true;
}

u32 undo_count()
{
  return u32(state.done.size());
}

u32 redo_count()
{
  return u32(state.undone.size());
}

void clear()
{
  state.done.clear();
  state.undone.clear();
  // The world generation is kept, so follow_world clears again only on the next change of world.
  state.open_interaction = 0;
}

void end_frame(u32 active_interaction)
{
  follow_world();
  // An ended interaction or another active widget closes the step; a still-active one keeps it
  // open across frames.
  if (active_interaction != state.open_interaction)
    state.open_interaction = 0;
}
} // namespace Lumbra::Editor::Undo
