// Camera components ("Camera"): the projection of each camera entity, the choice of the active
// camera, and the view (matrices, position, planes) the renderer draws a camera with. The camera
// sits at its node's world position and looks along the node's -Z with the node's +Y up.
//
// Projections map to Vulkan clip space (y pointing down) with reversed depth: the near plane maps
// to depth 1 and the far plane to 0. Main thread only.
#pragma once
#include "core/components/variant.h"
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "renderer/src/camera_view.h"

namespace Lumbra::Core::Components::CameraManager
{
// `projectionType` values.
namespace ProjectionType
{
constexpr u8 perspective = 0;
constexpr u8 orthographic = 1;
} // namespace ProjectionType

// Property defaults.
constexpr float default_fov = 1.3089969f; // 75 degrees, vertical
constexpr float default_scale = 50.0f;    // orthographic half height in world units
constexpr float default_near_plane = 0.1f;
constexpr float default_far_plane = 100000.0f;

// Logs "Initializing Camera Component Manager..." and registers "Camera" (TypeIds::camera) with
// its operations and serializer.
void init();
void shutdown();

Ref create(Ref entity);
void destroy(Ref camera);
void reset(Ref camera); // writes the property defaults
bool is_live(Ref camera);
u8 get_type_id();

u32 get_num_active();
u32 get_capacity();
Ref get_camera_at(u32 dense_position); // slot-form handle
Ref get_component(Ref entity);         // the camera of an entity, or the invalid handle
Ref get_entity(Ref camera);

// set_active_camera's choice while it lives, else the first live camera, else the invalid handle.
Ref get_active_camera();
// An invalid handle clears the choice (the first live camera is used).
void set_active_camera(Ref camera);
// The camera of the first live entity with this name, or the invalid handle.
Ref find_camera(Name entity_name);

// The camera's view for an aspect ratio (width / height). An invalid or stale camera gives the
// fallback view: position (0, 24, 48) looking at the origin, perspective with the defaults.
Renderer::CameraView compute_view(Ref camera, float aspect_ratio);

// ---- Properties ----

u8 get_projection_type(Ref camera);
void set_projection_type(Ref camera, u8 type);
float get_fov(Ref camera);
void set_fov(Ref camera, float fov);
float get_scale(Ref camera);
void set_scale(Ref camera, float scale);
float get_near_plane(Ref camera);
void set_near_plane(Ref camera, float near_plane);
float get_far_plane(Ref camera);
void set_far_plane(Ref camera, float far_plane);

// Reflected names: "ProjectionType", "Fov", "Scale", "NearPlane", "FarPlane".
Variant get_property(Ref camera, const char* name);
bool set_property(Ref camera, const char* name, const Variant& value);
} // namespace Lumbra::Core::Components::CameraManager
