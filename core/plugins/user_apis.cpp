// Contact events arrive through the physics event listener early in the frame and are kept until
// the frame's dispatch point, where plugins see them together with the voxel shape events.
#include "core/plugins/user_apis.h"

#include "core/physics/physics_world.h"
#include "core/plugins/api_registry.h"
#include "core/voxels/voxel_shape_manager.h"

namespace Lumbra::Core::UserApis
{
namespace
{
// contact_events accumulates the raw event bytes of every physics callback until
// dispatch_user_events empties it. attached keeps the listener from being added twice.
struct State
{
  Array<u8> contact_events;
  bool attached = false;
} state;

// Each callback's [begin, end) bytes are appended, so several physics steps in one frame
// concatenate their events. The context pointer is unused, since nullptr is registered.
void collect_contacts(const u8* begin, const u8* end, void*)
{
  state.contact_events.insert(state.contact_events.end(), begin, end);
}
} // namespace

void attach_to_physics()
{
  // Repeated calls are no-ops, as are repeated calls to detach_from_physics.
  if (state.attached)
    return;
  PhysicsWorld::add_event_listener(&collect_contacts, nullptr);
  state.attached = true;
}

void detach_from_physics()
{
  if (!state.attached)
    return;
  PhysicsWorld::remove_event_listener(&collect_contacts, nullptr);
  state.attached = false;
}

void dispatch_user_events()
{
  // Both ranges are taken once and handed to every plugin, so all listeners see the same bytes.
  const u8* contacts = state.contact_events.data();
  const u8* contacts_end = contacts + state.contact_events.size();
  size_t shape_event_bytes = 0;
  const u8* shapes = Voxels::VoxelShapeManager::get_events(&shape_event_bytes);
  const u8* shapes_end = shapes + shape_event_bytes;
  // The event count, not the byte size, decides whether the voxel slot is called.
  const u32 shape_event_count = Voxels::VoxelShapeManager::count_events();
  ApiRegistry::for_each<lb_user_events_i>("lb_user_events_i",
                                          [&](const lb_user_events_i& events)
                                          {
                                            if (events.on_physics_events)
                                              events.on_physics_events(contacts, contacts_end);
                                            if (events.on_voxel_shape_events && shape_event_count != 0)
                                              events.on_voxel_shape_events(shapes, shapes_end);
                                          });
  // Both buffers are emptied after the plugins have run, even when no plugin listens, so events
  // never carry into the next frame.
  state.contact_events.clear();
  Voxels::VoxelShapeManager::clear_events();
}

void activate_user_tasks()
{
  // Plugins are called in the order ApiRegistry::for_each visits them, and null slots are skipped.
  ApiRegistry::for_each<lb_user_task_i>("lb_user_task_i",
                                        [](const lb_user_task_i& task)
                                        {
                                          if (task.on_activate)
                                            task.on_activate();
                                        });
}

void deactivate_user_tasks()
{
  ApiRegistry::for_each<lb_user_task_i>("lb_user_task_i",
                                        [](const lb_user_task_i& task)
                                        {
                                          if (task.on_deactivate)
                                            task.on_deactivate();
                                        });
}

void tick_user_tasks(float dt)
{
  ApiRegistry::for_each<lb_user_task_i>("lb_user_task_i",
                                        [&](const lb_user_task_i& task)
                                        {
                                          if (task.on_tick)
                                            task.on_tick(dt);
                                        });
}
} // namespace Lumbra::Core::UserApis
