// Camera components: the storage of the projection properties, the file form, the active-camera
// choice and the view matrices the renderer draws each camera with.
#include "core/components/camera_manager.h"

#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/properties.h"
#include "core/log.h"
#include "renderer/src/renderer.h"

#include <glm/ext/matrix_transform.hpp>
#include <glm/gtc/matrix_transform.hpp>

#include <cmath>

namespace Lumbra::Core::Components::CameraManager
{
namespace
{
namespace Entities = EntityManager;
namespace Nodes = NodeManager;

// Upper bound for the vertical field of view: valid_fov refuses pi (180 degrees) and anything
// above it.
constexpr float pi = 3.14159265358979f;

// The field indices that add_field returns in init, one per reflected property. They stay zero
// until init runs, so they mean something only while state.initialized holds.
struct Fields
{
  u32 projection_type = 0;
  u32 fov = 0;
  u32 scale = 0;
  u32 near_plane = 0;
  u32 far_plane = 0;
};

// The manager's single state. initialized gates every access through live, so calls made before
// init or after shutdown see no cameras.
struct State
{
  bool initialized = false;
  ComponentStorage storage;
  Fields field;
  Ref active; // the explicit choice; may have died since
} state;

// A handle counts only if the manager runs, the handle carries the camera type id and the storage
// still holds it. Stale handles and handles of other component types are refused.
bool live(Ref camera)
{
  return state.initialized && camera.valid() && camera.type_id() == TypeIds::camera &&
         Core::is_live(state.storage, camera);
}

// Typed reference to a camera's element of one field. Nothing here checks the handle, so every
// caller tests live first.
template <typename T> T& at(u32 field, Ref camera)
{
  return field_at<T>(state.storage, field, camera);
}

// Turns a live handle into its slot form by finding its dense position and reading the handle
// stored there. Two different handles of one camera then compare equal.
Ref slot_form(Ref camera)
{
  return handle_at(state.storage, dense_position(state.storage, camera));
}

// The property checks shared by the setters, the reflection path and the file reader: a value
// that would give a degenerate projection is refused and the old one kept.
bool valid_fov(float fov)
{
  // isfinite rejects NaN and infinities. For example, 1.309 (the 75-degree default) passes, while
  // 0 and 3.2 fail.
  return std::isfinite(fov) && fov > 0.0f && fov < pi;
}
bool valid_positive(float value)
{
  // Used for the scale and both planes, where zero or a negative value would collapse the
  // projection.
  return std::isfinite(value) && value > 0.0f;
}
bool valid_type(u32 type)
{
  // Only 0 (perspective) and 1 (orthographic) pass; the u32 is unsigned, so nothing lies below 0.
  return type <= ProjectionType::orthographic;
}

// The planes actually used: a far plane not beyond the near plane would divide by zero or flip
// the depth range, so it is pushed just past the near plane.
void usable_planes(float& near_plane, float& far_plane)
{
  // A near plane that is zero, negative or NaN falls back to default_near_plane (0.1).
  if (!valid_positive(near_plane))
    near_plane = default_near_plane;
  // Example: near 0.1 with far 0.05 gives far 0.2. A NaN far plane gives the same result.
  if (!std::isfinite(far_plane) || far_plane <= near_plane)
    far_plane = near_plane * 2.0f;
}

// ---- Files ----

void write_camera(Ref camera, JsonValue& properties, JsonAllocator& allocator,
                  const SerializeOptions& options)
{
  // A dead camera writes nothing and leaves the properties object as the caller passed it.
  if (!live(camera))
    return;
  using namespace ValueTypes;
  if (options.uuids)
    write_uuid(properties, allocator, at<u64>(uuid_field, camera));
  // The type is stored in a byte and widened to u32 because the property is written as uint.
  const u32 type = at<u8>(state.field.projection_type, camera);
  write_property(properties, allocator, "projectionType", uint_type(), &type, false);
  write_property(properties, allocator, "fov", float_type(), &at<float>(state.field.fov, camera), false);
  write_property(properties, allocator, "scale", float_type(), &at<float>(state.field.scale, camera), false);
  write_property(properties, allocator, "nearPlane", float_type(), &at<float>(state.field.near_plane, camera),
                 false);
  write_property(properties, allocator, "farPlane", float_type(), &at<float>(state.field.far_plane, camera),
                 false);
  // ownerType carries the hash of the storage's type name.
  if (options.owner_type)
    properties.AddMember("ownerType", JsonValue(state.storage.type_name.hash), allocator);
}

// Reads one float member. A missing or unreadable member leaves the field untouched without a
// warning; a value that fails check is logged and the current value is kept. For example, a fov of
// 4 logs "kept 1.309".
void read_float(const JsonValue& properties, const char* member, u32 field, bool (*check)(float), Ref camera)
{
  float value = 0.0f;
  if (!read_property(properties, member, ValueTypes::float_type(), &value))
    return;
  if (!check(value))
  {
    LB_WARNING("Camera %08x: \"%s\" of %g is out of range; kept %g.", camera.value, member, double(value),
               double(at<float>(field, camera)));
    return;
  }
  at<float>(field, camera) = value;
}

// Each member is read on its own, so one bad member does not stop the rest. Near and far are not
// compared with each other here; compute_view does that when it builds the view.
void read_camera(Ref camera, const JsonValue& properties, const SerializeOptions& options)
{
  if (!live(camera) || !properties.IsObject())
    return;
  if (options.uuids)
    read_uuid(properties, at<u64>(uuid_field, camera));
  // The type is read as a full uint and narrowed to u8 only after valid_type passes, so 257 cannot
  // wrap around to 1.
  u32 type = 0;
  if (read_property(properties, "projectionType", ValueTypes::uint_type(), &type))
  {
    if (valid_type(type))
      at<u8>(state.field.projection_type, camera) = static_cast<u8>(type);
    else
      LB_WARNING("Camera %08x: unknown \"projectionType\" %u; kept perspective or the previous type.",
                 camera.value, type);
  }
  read_float(properties, "fov", state.field.fov, &valid_fov, camera);
  read_float(properties, "scale", state.field.scale, &valid_positive, camera);
  read_float(properties, "nearPlane", state.field.near_plane, &valid_positive, camera);
  read_float(properties, "farPlane", state.field.far_plane, &valid_positive, camera);
}

// ---- Operations table ----

u32 num_active_operation()
{
  // Zero before init, when the storage has no block to count.
  return state.initialized ? active_count(state.storage) : 0;
}
u32 capacity_operation()
{
  return state.storage.capacity;
}
u8 type_id_operation()
{
  return TypeIds::camera;
}
} // namespace

// The renderer callbacks are installed before the storage exists. Each of them checks live or
// initialized first, so an early call gets the invalid handle or the fallback view.
void init()
{
  // A second init keeps the existing cameras and field indices instead of rebuilding the storage.
  if (state.initialized)
  {
    LB_WARNING("The Camera Component Manager is already initialized; keeping its cameras.");
    return;
  }
  LB_INFO("Initializing Camera Component Manager...");
  Renderer::set_camera_source({&get_active_camera, &find_camera, &compute_view});
  init_storage(state.storage, LB_NAME("Camera"), TypeIds::camera, true);
  // The default goes in as a u8 local, matching the at<u8> accesses used for this field everywhere
  // else.
  const u8 perspective = ProjectionType::perspective;
  state.field.projection_type = add_field(state.storage, "ProjectionType", "uint", perspective);
  state.field.fov = add_field(state.storage, "Fov", "float", default_fov);
  state.field.scale = add_field(state.storage, "Scale", "float", default_scale);
  state.field.near_plane = add_field(state.storage, "NearPlane", "float", default_near_plane);
  state.field.far_plane = add_field(state.storage, "FarPlane", "float", default_far_plane);
  // Cleared so that no choice from an earlier run survives re-initialisation.
  state.active = invalid_ref;
  // Set before the type is registered, so a registry caller that reaches create finds a running
  // manager.
  state.initialized = true;

  ComponentOperations operations;
  operations.create = &create;
  operations.destroy = &destroy;
  operations.get_num_active = &num_active_operation;
  operations.get_capacity = &capacity_operation;
  operations.reset = &reset;
  operations.get_type_id = &type_id_operation;
  operations.get_component = &get_component;
  operations.get_property = &get_property;
  operations.set_property = &set_property;
  // A captureless lambda converts to the plain function pointer the table holds. state has
  // namespace scope, so nothing needs capturing.
  operations.list_properties = [](Array<PropertyInfo>& out) { Core::list_properties(state.storage, out); };
  register_component_type(LB_NAME("Camera"), operations, ComponentSerializer{&write_camera, &read_camera});
}

// The type is unregistered and the renderer source cleared before the block is freed, so neither
// the registry nor the renderer calls into freed fields.
void shutdown()
{
  if (!state.initialized)
    return;
  unregister_component_type(LB_NAME("Camera"));
  Renderer::set_camera_source({});
  Memory::free(Memory::main_heap(), state.storage.block);
  // Resetting the storage also drops the freed block pointer and the old capacity.
  state.storage = ComponentStorage{};
  state.active = invalid_ref;
  state.initialized = false;
}

Ref create(Ref entity)
{
  if (!state.initialized)
  {
    LB_WARNING("The Camera Component Manager is not initialized; no camera created.");
    return invalid_ref;
  }
  return create_object(state.storage, entity);
}

// The active choice is compared in slot form because the stored handle and the one passed in may
// be different forms of the same camera. Once it is cleared, get_active_camera falls back to the
// first camera.
void destroy(Ref camera)
{
  if (!live(camera))
    return;
  if (live(state.active) && slot_form(state.active) == slot_form(camera))
    state.active = invalid_ref;
  destroy_object(state.storage, camera);
}

void reset(Ref camera)
{
  if (live(camera))
    reset_object(state.storage, camera);
}

bool is_live(Ref camera)
{
  return live(camera);
}
u8 get_type_id()
{
  return TypeIds::camera;
}
u32 get_num_active()
{
  return num_active_operation();
}
u32 get_capacity()
{
  return state.storage.capacity;
}

// Positions are dense, from 0 to get_num_active() - 1. Any other position, or a stopped manager,
// gives the invalid handle.
Ref get_camera_at(u32 position)
{
  return state.initialized && position < active_count(state.storage) ? handle_at(state.storage, position)
                                                                     : invalid_ref;
}

Ref get_component(Ref entity)
{
  return state.initialized ? component_of(state.storage, entity) : invalid_ref;
}
Ref get_entity(Ref camera)
{
  return live(camera) ? at<Ref>(owner_field, camera) : invalid_ref;
}

// A dead choice is not cleared here. The call simply falls back to dense position 0, which gives
// the invalid handle when no cameras exist.
Ref get_active_camera()
{
  if (live(state.active))
    return state.active;
  return get_camera_at(0);
}

void set_active_camera(Ref camera)
{
  // An invalid handle goes through and clears the choice; only a valid but dead handle is refused.
  if (camera.valid() && !live(camera))
  {
    LB_WARNING("Camera %08x does not exist; the active camera is unchanged.", camera.value);
    return;
  }
  // Dense handles move with swap-removes: keep the slot form, which stays with its camera.
  state.active = camera.valid() ? slot_form(camera) : invalid_ref;
}

// A linear scan over dense positions: the cost grows with the number of cameras, and among equal
// names the winner follows dense order.
Ref find_camera(Name entity_name)
{
  if (!state.initialized || !entity_name.valid())
    return invalid_ref;
  // Several entities may share a name; the first one that carries a camera wins.
  for (u32 i = 0; i < active_count(state.storage); ++i)
  {
    const Ref camera = handle_at(state.storage, i);
    const Ref owner = at<Ref>(owner_field, camera);
    // Owners that have died are skipped, not compared by name.
    if (Entities::is_live(owner) && Entities::get_name(owner) == entity_name)
      return camera;
  }
  return invalid_ref;
}

Renderer::CameraView compute_view(Ref camera, float aspect_ratio)
{
  Renderer::CameraView view;
  // For example, a zero-height window gives an aspect ratio of infinity or NaN, which is replaced
  // by 1.
  if (!std::isfinite(aspect_ratio) || aspect_ratio <= 0.0f)
    aspect_ratio = 1.0f;
  view.aspect_ratio = aspect_ratio;

  if (!live(camera))
    return Renderer::fallback_camera_view(aspect_ratio);
  // The view always carries the slot form, so one camera yields the same handle whichever form was
  // passed in.
  view.camera = slot_form(camera);
  view.orthographic = at<u8>(state.field.projection_type, camera) == ProjectionType::orthographic;
  view.fov = at<float>(state.field.fov, camera);
  view.orthographic_size = at<float>(state.field.scale, camera);
  view.near_plane = at<float>(state.field.near_plane, camera);
  view.far_plane = at<float>(state.field.far_plane, camera);
  // The identity stays when the owner has no live node: the camera sits at the origin with an
  // unrotated orientation.
  glm::mat4 world(1.0f);
  const Ref node = Entities::get_node(at<Ref>(owner_field, camera));
  if (Nodes::is_live(node))
  {
    // The node's scale must not shrink or mirror the view: position and orientation only.
    world = glm::translate(glm::mat4(1.0f), Nodes::get_world_position(node)) *
            glm::mat4_cast(glm::normalize(Nodes::get_world_orientation(node)));
  }
  // Each projection value is checked again before use, and an invalid one is swapped for its
  // default instead of reaching the renderer.
  if (!valid_fov(view.fov))
    view.fov = default_fov;
  if (!valid_positive(view.orthographic_size))
    view.orthographic_size = default_scale;
  // Near and far are checked as a pair only here, since each setter checks its plane alone.
  usable_planes(view.near_plane, view.far_plane);
  Renderer::finish_camera_view(view, world);
  return view;
}

// ---- Properties ----

u8 get_projection_type(Ref camera)
{
  // A dead camera reports 0, which is perspective.
  return live(camera) ? at<u8>(state.field.projection_type, camera) : 0;
}
void set_projection_type(Ref camera, u8 type)
{
  if (live(camera) && valid_type(type))
    at<u8>(state.field.projection_type, camera) = type;
}
float get_fov(Ref camera)
{
  // Dead cameras report the defaults, so a caller always gets a usable value.
  return live(camera) ? at<float>(state.field.fov, camera) : default_fov;
}
void set_fov(Ref camera, float fov)
{
  // An invalid value is dropped without a warning, unlike the file reader and set_property, which
  // both log.
  if (live(camera) && valid_fov(fov))
    at<float>(state.field.fov, camera) = fov;
}
float get_scale(Ref camera)
{
  return live(camera) ? at<float>(state.field.scale, camera) : default_scale;
}
void set_scale(Ref camera, float scale)
{
  if (live(camera) && valid_positive(scale))
    at<float>(state.field.scale, camera) = scale;
}
float get_near_plane(Ref camera)
{
  return live(camera) ? at<float>(state.field.near_plane, camera) : default_near_plane;
}
void set_near_plane(Ref camera, float near_plane)
{
  if (live(camera) && valid_positive(near_plane))
    at<float>(state.field.near_plane, camera) = near_plane;
}
float get_far_plane(Ref camera)
{
  return live(camera) ? at<float>(state.field.far_plane, camera) : default_far_plane;
}
void set_far_plane(Ref camera, float far_plane)
{
  // The far plane is not compared with the near plane here. If it lies at or before near,
  // compute_view replaces it with twice the near plane.
  if (live(camera) && valid_positive(far_plane))
    at<float>(state.field.far_plane, camera) = far_plane;
}

Variant get_property(Ref camera, const char* name)
{
  if (!live(camera))
    return Variant{};
  const Variant value = Core::get_property(state.storage, camera, name);
  // The projection type is the uint-typed property: its byte is rebuilt as a full u32 variant, so
  // orthographic reads back as 1.
  if (value.type == ValueTypes::uint_type())
    return Variant::of(ValueTypes::uint_type(), u32(value.payload[0])); // widen the 8-bit field
  return value;
}

bool set_property(Ref camera, const char* name, const Variant& value)
{
  if (!live(camera))
    return false;
  // The projection type is stored in a byte: a larger value must not be cut into a valid one.
  const Name property(name);
  // Only a uint variant is range-checked here. With a value of 2 this returns false; with 1 it
  // goes on to the storage.
  if (property == LB_NAME("ProjectionType") && value.type == ValueTypes::uint_type() &&
      !valid_type(value.as<u32>()))
  {
    LB_WARNING("Camera %08x: unknown projection type %u; kept the previous type.", camera.value,
               value.as<u32>());
    return false;
  }
  // Fov is checked with valid_fov; every other float property must be finite and positive.
  if (value.type == ValueTypes::float_type())
  {
    const float number = value.as<float>();
    if (property == LB_NAME("Fov") ? !valid_fov(number) : !valid_positive(number))
    {
      LB_WARNING("Camera %08x: \"%s\" of %g is out of range; kept the previous value.", camera.value, name,
                 double(number));
      return false;
    }
  }
  return Core::set_property(state.storage, camera, name, value);
}
} // namespace Lumbra::Core::Components::CameraManager
