// The engine's calls into plugins' user interfaces: the frame's user events
// ("lb_user_events_i") and the play-mode tasks ("lb_user_task_i").
#pragma once

namespace Lumbra::Core::UserApis
{
// Starts collecting the physics step's contact events for the plugins; call once physics runs.
void attach_to_physics();
void detach_from_physics();
// Once per frame: slot 1 of every "lb_user_events_i" with the frame's contact events (also when
// there are none), slot 2 with the voxel shape events when there are any; then both are emptied.
void dispatch_user_events();

// "lb_user_task_i": the "Main" game state's enter, leave and update.
void activate_user_tasks();
void deactivate_user_tasks();
void tick_user_tasks(float dt);
} // namespace Lumbra::Core::UserApis
