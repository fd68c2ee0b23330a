// Ref: the 32-bit handle of every entity, component and resource {index 16, generation 8, type id 8}.
#pragma once
#include "core/types.h"

#include <functional>

namespace Lumbra::Core
{
struct Ref
{
  static constexpr u16 invalid_index = 0xFFFF;
  static constexpr u8 invalid_generation = 255;
  static constexpr u8 dense_generation = 254; // the index is a dense position, not a slot
  static constexpr u8 max_live_generation = 253;

  u32 value = 0x00FFFFFF;

  constexpr Ref() = default;
  constexpr explicit Ref(u32 raw) : value(raw) {}
  static constexpr Ref make(u16 index, u8 generation, u8 type_id)
  {
    return Ref(u32(index) | (u32(generation) << 16) | (u32(type_id) << 24));
  }

  constexpr u16 index() const { return static_cast<u16>(value & 0xFFFF); }
  constexpr u8 generation() const { return static_cast<u8>((value >> 16) & 0xFF); }
  constexpr u8 type_id() const { return static_cast<u8>(value >> 24); }
  constexpr bool valid() const { return index() != invalid_index && generation() != invalid_generation; }
  constexpr bool is_dense() const { return generation() == dense_generation; }

  constexpr bool operator==(const Ref&) const = default;
};

constexpr Ref invalid_ref{};

// g -> g + 1 up to 252, 253 -> 0: live handles never carry 254 or 255.
constexpr u8 next_generation(u8 generation)
{
  return generation >= Ref::max_live_generation ? 0 : generation + 1;
}

// Run-time type ids, fixed by the order in which the managers start.
namespace TypeIds
{
constexpr u8 entity = 0;
constexpr u8 node = 1;
constexpr u8 tag = 2;
constexpr u8 mesh = 3;
constexpr u8 camera = 4;
constexpr u8 post_effect_volume = 5;
constexpr u8 character_controller = 6;
constexpr u8 camera_controller = 7;
constexpr u8 light = 8;
constexpr u8 sound = 9;
constexpr u8 particle = 10;
constexpr u8 script = 11;
constexpr u8 custom_data = 12;
constexpr u8 kill_plane = 13;
constexpr u8 text = 14;
constexpr u8 flipbook_animation = 15;
constexpr u8 despawn = 16;
constexpr u8 voxel_shape = 17;
constexpr u8 joint = 18;
constexpr u8 first_custom = 19; // custom component types take ids from here in registration order
// Resource managers (palettes, voxel shapes, buffers, images, ...) take ids from here in the order
// they register, so a resource handle never looks like a component handle.
constexpr u8 first_resource = 128;
} // namespace TypeIds
} // namespace Lumbra::Core

template <> struct std::hash<Lumbra::Core::Ref>
{
  size_t operator()(const Lumbra::Core::Ref& ref) const noexcept { return ref.value; }
};
