// Start-up, the frame loop and shutdown, all on the main thread, in a fixed order that the
// subsystems rely on.
#include "core/application.h"

#include "core/app_metadata.h"
#include "core/audio/mixer.h"
#include "core/audio/sound_analysis.h"
#include "core/audio/sound_system.h"
#include "core/builtin_game_states.h"
#include "core/compatibility_checks.h"
#include "core/components/camera_controller_manager.h"
#include "core/components/camera_manager.h"
#include "core/components/custom_component_manager.h"
#include "core/components/custom_data_manager.h"
#include "core/components/despawn_manager.h"
#include "core/components/entity_manager.h"
#include "core/components/flipbook_animation_manager.h"
#include "core/components/frustum_manager.h"
#include "core/components/kill_plane_manager.h"
#include "core/components/light_manager.h"
#include "core/components/mesh_manager.h"
#include "core/components/node_manager.h"
#include "core/components/particle_manager.h"
#include "core/components/post_effect_volume_manager.h"
#include "core/components/sound_manager.h"
#include "core/components/text_manager.h"
#include "core/components/world.h"
#include "core/file_system.h"
#include "core/file_watcher.h"
#include "core/frame_timing.h"
#include "core/game_state.h"
#include "core/input/input.h"
#include "core/input/key_bindings.h"
#include "core/input/window.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/memory.h"
#include "core/particles/particle_effects.h"
#include "core/particles/particle_system.h"
#include "core/physics/character_controller_manager.h"
#include "core/physics/joint_manager.h"
#include "core/physics/physics_world.h"
#include "core/physics/spatial_queries.h"
#include "core/platform/platform.h"
#include "core/plugins/api_registry.h"
#include "core/plugins/plugin_manager.h"
#include "core/plugins/script_manager.h"
#include "core/plugins/user_apis.h"
#include "core/settings.h"
#include "core/ui/localization.h"
#include "core/voxels/palette_manager.h"
#include "core/voxels/voxel_destruction.h"
#include "core/voxels/voxel_shape_gi.h"
#include "core/voxels/voxel_shape_manager.h"
#include "core/voxels/voxel_shape_resources.h"
#include "editor/editor.h"
#include "editor/statistics.h"
#include "renderer/src/color_grading.h"
#include "renderer/src/color_grading_target.h"
#include "renderer/src/debug_geometry.h"
#include "renderer/src/gi_tasks.h"
#include "renderer/src/image_overlay.h"
#include "renderer/src/light_buffer.h"
#include "renderer/src/light_clusters.h"
#include "renderer/src/materials.h"
#include "renderer/src/particle_instances.h"
#include "renderer/src/picking.h"
#include "renderer/src/post_effects.h"
#include "renderer/src/render_pass_bloom.h"
#include "renderer/src/render_pass_clustering_lighting.h"
#include "renderer/src/render_pass_fsr.h"
#include "renderer/src/render_pass_gi.h"
#include "renderer/src/render_pass_imgui.h"
#include "renderer/src/render_pass_volumetric_lighting.h"
#include "renderer/src/render_system.h"
#include "renderer/src/renderer.h"
#include "renderer/src/resources_gpu_program.h"
#include "renderer/src/resources_mesh.h"
#include "renderer/src/screenshot.h"
#include "renderer/src/uniforms.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace Lumbra::Core
{
namespace
{
void default_on_init()
{
  register_builtin_game_states();
}
bool default_reserved()
{
  return false;
}

u32 refresh_rate_limit()
{
  return get_setting_or<u32>(LB_NAME("refresh_rate_limit"), 0);
}

void pre_initialize()
{
  run_compatibility_checks();
  load_app_metadata();
  // Only now is the per-user folder known; the log's file opens there, starting with the lines
  // logged so far.
  Log::open_log_file((get_user_folder() + "application.log").c_str());
  Log::set_error_title(get_app_metadata().window_title.text());
  load_settings();
  ApiRegistry::init();
  Input::load_global_key_bindings();
}

// The render system, its managers, the GPU programs (compiled or taken from the shader cache) and
// the pass graph of "config/renderer_config.json".
void start_renderer(SDL_Window* window)
{
  if (!Renderer::RenderSystem::init(window))
    return;
  Renderer::init_renderer_managers();
  Renderer::Materials::init_material_manager();
  Renderer::ImageOverlay::init();
  Renderer::RenderPassClusteringLighting::init();
  Renderer::GiTasks::init();
  Renderer::RenderPassGI::init();
  Renderer::RenderPassVolumetricLighting::init();
  Renderer::RenderPassFsr::init();
  Renderer::RenderPassBloom::init();
  Renderer::DebugGeometry::init();
  Renderer::RenderPassImGui::init();
  Renderer::Picking::init();
  Renderer::add_after_steps_callback(&Renderer::Picking::record_pick);
  Renderer::ResourcesGpuProgram::init();
  Renderer::ResourcesGpuProgram::load_definitions();
  Log::begin_timed_block("Compiling Shaders...");
  Renderer::ResourcesGpuProgram::compile_all_programs();
  Log::end_timed_block();
  Renderer::ResourcesGpuProgram::create_all_program_resources();
  Renderer::Materials::load_all();
  Renderer::Uniforms::init_uniform_manager();
  Renderer::ParticleInstances::init();
  // "TargetColorGradingLut" and the LUT blend callback (each frame's volume update blends into
  // it), before the configuration whose grading step samples it.
  Renderer::ColorGradingTarget::init();
  Renderer::load_renderer_config();
}

// The entity the user aims at (the free cursor, or the centre of the view while the cursor is
// captured) is picked every frame: a result arrives only frames after its request, so one is
// always there when a click's release comes, and the click names what was under the aim.
void pick_under_aim()
{
  if (Input::get_key_state(Input::InputKey::MouseLeft) == Input::KeyState::JustReleased)
  {
    const Ref picked = Renderer::Picking::get_picked();
    if (picked.valid())
      LB_INFO("Picked entity '%s'...", Components::EntityManager::get_name(picked).text());
  }
  Renderer::Picking::request_pick(Input::get_aim_viewport());
}

// The autofocus ray of the post effects, into the physics scene.
bool cast_focus_ray(const glm::vec3& origin, const glm::vec3& direction, float* distance)
{
  const SpatialQueries::PhysicsQueryHit hit = SpatialQueries::raycast_physics(origin, direction, 10000.0f);
  *distance = hit.distance;
  return hit.hit;
}

// Post-effect volume fade weights: every volume with its node's world position and state, as the
// renderer's post effects see them. Then the post-effect blending into the blend target for the
// active camera, and the frame's values taken from it.
void blend_post_effects(float dt)
{
  namespace Volumes = Components::PostEffectVolumeManager;
  Array<Renderer::PostEffects::VolumeRecord> records(Volumes::get_num_active());
  for (u32 i = 0; i < records.size(); ++i)
  {
    const Ref volume = Volumes::get_component_at(i);
    const Ref node = Components::EntityManager::get_node(Volumes::get_entity(volume));
    Renderer::PostEffects::VolumeRecord& record = records[i];
    record.post_effect = Volumes::get_post_effect_name(volume);
    record.priority = Volumes::get_priority(volume);
    record.radius = Volumes::get_radius(volume);
    record.blend_range = Volumes::get_blend_range(volume);
    record.blend_weight = Volumes::get_blend_weight(volume);
    record.active = Components::NodeManager::is_live(node) && !Components::NodeManager::is_disabled(node);
    record.position = record.active ? Components::NodeManager::get_world_position(node) : glm::vec3(0.0f);
  }
  const Renderer::CameraView view =
      Components::CameraManager::compute_view(Components::CameraManager::get_active_camera(), 1.0f);
  Renderer::PostEffects::update_post_effect_volumes(records.data(), u32(records.size()), view.position);
  Renderer::PostEffects::apply_to_frame(dt, view.position, view.forward);
}

// The mixer's reports, and the listener from the active camera for the next block.
void update_sound()
{
  Audio::update_sound_analysis();
  Components::SoundManager::update_voice_positions();
  const Ref camera = Components::CameraManager::get_active_camera();
  const Ref node = camera.valid()
                       ? Components::EntityManager::get_node(Components::CameraManager::get_entity(camera))
                       : invalid_ref;
  if (!node.valid())
    return;
  const glm::vec3 right = Components::NodeManager::get_world_orientation(node) * glm::vec3(1.0f, 0.0f, 0.0f);
  Audio::Mixer::set_listener(Components::NodeManager::get_world_position(node), right);
}

void initialize()
{
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  Platform::raise_thread_priority();
  LB_INFO("Initializing version '%s'...", get_app_metadata().version_string.text());

  load_data_sources();
  Input::init_input();
  Localization::init_localization();
  PhysicsWorld::init();
  Audio::init_sound_system();
  Jobs::init_job_pools();

  Log::begin_timed_block("Initializing managers...");
  Components::EntityManager::init();
  Components::NodeManager::init();
  Components::MeshManager::init();
  Components::CameraManager::init();
  Components::PostEffectVolumeManager::init();
  Components::CameraControllerManager::init();
  Components::LightManager::init();
  Components::SoundManager::init();
  Components::ParticleManager::init();
  ScriptManager::init();
  Components::CustomDataManager::init();
  Components::KillPlaneManager::init();
  Components::TextManager::init();
  Components::FlipbookAnimationManager::init();
  Components::DespawnManager::init();
  Components::FrustumManager::init();
  Renderer::ResourcesMesh::init();
  Voxels::VoxelShapeResources::init();
  Voxels::PaletteManager::init();
  Particles::ParticleEffects::init();
  Particles::ParticleSystem::init();
  Renderer::PostEffects::init();
  Renderer::PostEffects::set_focus_ray_callback(&cast_focus_ray);
  Log::end_timed_block();
  if (SDL_Window* window = Window::get_window())
    start_renderer(window);
  Components::FrustumManager::attach_to_renderer();
  Voxels::VoxelShapeManager::init();
  Components::CharacterControllerManager::init();
  Components::JointManager::init();
  Components::CustomComponentManager::init_pool();
  Voxels::Destruction::precompute_fracture_patterns();
  Voxels::VoxelShapeGi::attach_to_renderer();
  Components::World::create_world_root();

  Log::begin_timed_block("Load Resource Managers");
  if (Renderer::RenderSystem::is_initialized())
    Renderer::ResourcesMesh::load_all();
  Voxels::PaletteManager::load_all();
  Voxels::VoxelShapeResources::load_all("media/voxels/", ".vox");
  Particles::ParticleEffects::load_all();
  Renderer::PostEffects::load_all();
  Renderer::ColorGrading::init();
  Log::end_timed_block();

  if (app_hooks().on_init)
    app_hooks().on_init();
  UserApis::attach_to_physics();
  PluginManager::register_and_load_plugins();
  Editor::init();
  Memory::log_memory_report();
}

void choose_first_game_state(const RunOptions& options)
{
  const AppMetadata& metadata = get_app_metadata();
  if (options.editor)
  {
    // "Editing" goes on top once the first world is loaded (run_application), before the first frame.
    set_game_state(metadata.initial_game_state, 0);
    return;
  }
  set_game_state(metadata.show_splash_screen ? LB_NAME("Splash") : metadata.initial_game_state, 0);
}

void load_first_world(const RunOptions& options)
{
  const Name world = options.world.empty() ? get_app_metadata().initial_world : Name(options.world.c_str());
  if (world.valid())
    Components::World::load_world(world);
}

void run_frame()
{
  pace_frame(refresh_rate_limit());
  const float dt = step_frame_time();

  poll_file_watcher();
  Input::begin_input_frame();
  Input::pump_events();
  // Besides the window's close button, the global binding "Quit" ends the loop.
  if (Input::global_binding_just_released(LB_NAME("Quit")))
    request_quit();
  if (quit_requested())
    return;

  // The step started at the end of the previous frame ran beside it; its results are in now.
  if (PhysicsWorld::wait_for_results())
    Voxels::VoxelShapeManager::update_from_physics_results();
  PhysicsWorld::dispatch_events();
  Components::NodeManager::update();
  Voxels::VoxelShapeManager::update();

  if (Renderer::Picking::is_initialized())
    pick_under_aim();
  if (Input::global_binding_just_released(LB_NAME("TakeScreenshot")) &&
      Renderer::RenderSystem::is_initialized())
    Renderer::Screenshot::take_screenshot(1, LB_NAME("OutputResolved"), "screenshot", "screenshots", Name(),
                                          1.0f);
  if (Input::global_binding_just_released(LB_NAME("ActivateEditor")) && get_game_state() != LB_NAME("Splash"))
    push_game_state(LB_NAME("Editing"), 0);

  Editor::begin_frame(dt);
  update_game_state(dt, false);
  if (app_hooks().on_tick)
    app_hooks().on_tick(dt);
  update_game_state(dt, true);
  Editor::end_frame();

  Components::World::update(dt);
  Components::FlipbookAnimationManager::animate_voxel_shapes(dt);
  update_sound();
  // In every game state, so the editor previews the effects.
  Particles::ParticleSystem::update(dt);
  // Every frame, also without a fixed step: each record's previous position is last frame's.
  if (Renderer::ParticleInstances::is_initialized())
    Renderer::ParticleInstances::set_instance_count(Particles::ParticleSystem::write_instance_records(
        Renderer::ParticleInstances::frame_block(), Renderer::ParticleInstances::max_instances));
  UserApis::dispatch_user_events();

  // Before the step starts: the autofocus ray reads the physics scene.
  blend_post_effects(dt);

  // Physics advances only in play; elsewhere a zero step just settles the queued bodies.
  PhysicsWorld::step(get_game_state() == LB_NAME("Main") ? dt : 0.0f);
  if (Renderer::RenderSystem::is_initialized())
    Renderer::render(dt);
  increment_frame_counter();
}

void run_frame_loop(u32 frame_limit)
{
  reset_frame_timing();
  while (!quit_requested())
  {
    take_free_cursor_request();
    run_frame();
    Window::set_relative_mouse_mode(!take_free_cursor_request());
    if (frame_limit != 0 && get_frame_counter() >= frame_limit)
      request_quit();
  }
}

// The world is saved once nothing changes it any more: the last frame's rebuilds and physics step
// are done.
bool save_world_as_asked(const RunOptions& options)
{
  if (options.save_world.empty())
    return true;
  if (Components::World::save_world(Name(options.save_world.c_str())))
    return true;
  std::fprintf(stderr, "lumbra: the world could not be saved as '%s'; the log says why.\n",
               options.save_world.c_str());
  return false;
}

// Returns false when the world could not be saved as asked.
bool shut_down(const RunOptions& options)
{
  LB_INFO("Shutting down...");
  if (Renderer::RenderSystem::is_initialized())
  {
    if (!options.screenshot.empty())
      Renderer::Screenshot::capture_for_command_line(options.screenshot);
    if (!options.window_screenshot.empty())
      Renderer::Screenshot::write_window_capture(options.window_screenshot);
    Renderer::Screenshot::enable_window_capture(false);
    Renderer::Screenshot::wait_for_screenshots();
  }
  Voxels::VoxelShapeManager::update(true);
  Voxels::VoxelShapeManager::wait_for_rebuilds();
  PhysicsWorld::wait_for_results();
  const bool saved = save_world_as_asked(options);
  PluginManager::unload_all_plugins();
  UserApis::detach_from_physics();
  Editor::Statistics::log_lines();
  Audio::shutdown_sound_system();
  shutdown_file_watcher();
  Log::shutdown_log();
  if (app_hooks().on_shutdown)
    app_hooks().on_shutdown();
  // Types the plugins left declared go now that no plugin runs.
  Components::CustomComponentManager::shutdown_pool();
  // Voxel shapes and meshes hand their GPU buffers and draws back while the renderer still runs.
  Voxels::VoxelShapeGi::detach_from_renderer();
  // Joints and the controllers' bodies leave the physics world before the shapes' bodies do.
  Components::JointManager::shutdown();
  Components::CharacterControllerManager::shutdown();
  Voxels::VoxelShapeManager::shutdown();
  Components::MeshManager::shutdown();
  Components::CameraManager::shutdown();
  Components::PostEffectVolumeManager::shutdown();
  Components::CameraControllerManager::shutdown();
  Components::LightManager::shutdown();
  Components::SoundManager::shutdown();
  Components::ParticleManager::shutdown();
  ScriptManager::shutdown();
  Components::CustomDataManager::shutdown();
  Components::KillPlaneManager::shutdown();
  Components::TextManager::shutdown();
  Components::FlipbookAnimationManager::shutdown();
  Components::DespawnManager::shutdown();
  Particles::ParticleSystem::shutdown();
  Particles::ParticleEffects::shutdown();
  Renderer::ColorGradingTarget::shutdown();
  Renderer::PostEffects::shutdown();
  Editor::shutdown();
  if (Renderer::RenderSystem::is_initialized())
  {
    Renderer::ColorGrading::release_grading_luts();
    Renderer::RenderPassImGui::shutdown();
    Renderer::Picking::shutdown();
    Renderer::DebugGeometry::shutdown();
    Renderer::RenderPassVolumetricLighting::shutdown();
    Renderer::RenderPassFsr::shutdown();
    Renderer::RenderPassBloom::shutdown();
    Renderer::RenderPassGI::shutdown();
    Renderer::RenderPassClusteringLighting::shutdown();
    Renderer::GiTasks::shutdown();
    Renderer::ImageOverlay::shutdown();
    Renderer::ResourcesMesh::shutdown();
    Renderer::ParticleInstances::shutdown();
    Renderer::shutdown_renderer();
    Renderer::LightClusters::shutdown();
    Renderer::LightBuffer::shutdown();
    Renderer::ResourcesGpuProgram::shutdown();
  }
  Renderer::RenderSystem::shutdown();
  Localization::shutdown_localization();
  Input::shutdown_input();
  Window::destroy_window();
  Jobs::shutdown_job_pools();
  PhysicsWorld::shutdown();
  return saved;
}
} // namespace

void set_default_app_hooks()
{
  app_hooks() = AppHooks{&default_on_init, nullptr, nullptr, nullptr, nullptr, &default_reserved};
}

int run_application(const RunOptions& options)
{
  if (!Platform::change_directory(options.data_folder))
  {
    LB_WARNING("Failed to open the data folder '%s'!", options.data_folder.c_str());
    Log::shutdown_log();
    return 1;
  }

  pre_initialize();
  if (!Window::create_window())
    LB_WARNING("Running without a window.");
  initialize();
  choose_first_game_state(options);
  load_first_world(options);
  if (options.editor)
    push_game_state(LB_NAME("Editing"), 0);
  if (!options.language.empty())
    Localization::select_language(Name(options.language.c_str()));
  if (options.editor && !options.select.empty())
    Editor::select_entity_by_name(options.select.c_str());
  if (!options.window_screenshot.empty() && Renderer::RenderSystem::is_initialized())
    Renderer::Screenshot::enable_window_capture(true);
  Editor::Statistics::log_lines();
  run_frame_loop(options.frame_limit);
  return shut_down(options) ? 0 : 1;
}
} // namespace Lumbra::Core
