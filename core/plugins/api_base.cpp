// The tables "lb_base_i" (handles, names, property values, time, the plugins heap, jobs) and
// "lb_logging_i".
#include "core/components/variant.h"
#include "core/components/world.h"
#include "core/frame_timing.h"
#include "core/jobs.h"
#include "core/log.h"
#include "core/plugins/api_components.h"
#include "core/plugins/engine_apis.h"
#include "core/ui/localization.h"

#include <array>
#include <cstring>

namespace Lumbra::Core::ApiRegistry
{
namespace
{
// The two structs must stay the same size because to_api and from_api copy the type and the
// payload between them as raw bytes; a layout change on either side then stops the build instead
// of cutting a payload short.
static_assert(sizeof(lb_variant) == sizeof(Variant));

// Every typed reader goes through this check. On a mismatch it logs both type names and returns
// false, so the caller hands back a zero value and never reinterprets another type's payload.
bool expect(const Variant& variant, Name type)
{
  if (variant.type == type)
    return true;
  LB_WARNING("Variant type mismatch. Expected '%s', got '%s'!", type.text(), variant.type.text());
  return false;
}

// The type is passed as a function, so the table's lambdas can hand over ValueTypes functions as
// they are.
template <typename T> lb_variant make(Name (*type)(), const T& value)
{
  return to_api(Variant::of(type(), value));
}

template <typename T> T read(Name (*type)(), const lb_variant& api)
{
  const Variant variant = from_api(api);
  // A wrong type gives T{}, for example 0.0f for a float or 0 for a u32, along with the warning.
  return expect(variant, type()) ? variant.as<T>() : T{};
}

// Vectors: N elements of T copied in and out as they are stored.
template <typename T, u32 N> lb_variant make_vector(Name (*type)(), const T* values)
{
  // Zero-initialised, so a null `values` stores an all-zero vector.
  std::array<T, N> stored{};
  if (values)
    std::memcpy(stored.data(), values, sizeof(stored));
  return to_api(Variant::of(type(), stored));
}

// When `out` is non-null it always receives N elements: the stored ones on a match, zeros
// otherwise. The return value reports only whether the type matched, and a null `out` still gets
// that answer.
template <typename T, u32 N> lb_bool read_vector(Name (*type)(), const lb_variant& api, T* out)
{
  const Variant variant = from_api(api);
  const bool matches = expect(variant, type());
  if (out)
  {
    std::array<T, N> stored{};
    if (matches)
      stored = variant.as<std::array<T, N>>();
    std::memcpy(out, stored.data(), sizeof(stored));
  }
  return matches ? 1 : 0;
}

// Plugin allocations carry their size and the distance to the heap block in a small header, so
// that reallocate and free need nothing else.
struct AllocationHeader
{
  // The size the plugin asked for; reallocate copies no more than this.
  u64 size;
  // The distance from the returned pointer back to the heap block, which is also the alignment the
  // block was made with.
  u64 offset;
};

// The block gets `align` extra bytes in front, and the 16-byte header sits in the last 16 of them.
// Example: 100 bytes at alignment 8 rounds up to 16, so a 116-byte block is made, the user pointer
// is block+16 and the header fills block[0..16). At alignment 64 the block is 164 bytes and the
// header sits at block+48.
void* allocate(size_t bytes, size_t alignment)
{
  size_t align = alignment < 16 ? 16 : alignment;
  // `align & (align - 1)` clears the lowest set bit, so the result is non-zero only when more than
  // one bit is set; for example 24 & 23 = 16, and 24 is rejected.
  if ((align & (align - 1)) != 0)
  {
    LB_WARNING("A plugin asked for memory aligned to %zu bytes, which is not a power of two.", alignment);
    return nullptr;
  }
  u8* block = static_cast<u8*>(Memory::allocate_aligned(Memory::plugins_heap(), bytes + align, align));
  if (!block)
    return nullptr;
  u8* user = block + align;
  const AllocationHeader header{bytes, align};
  std::memcpy(user - sizeof(header), &header, sizeof(header));
  return user;
}

// Only pointers from allocate or reallocate carry the header read here; it leads back to the heap
// block.
void free(void* memory)
{
  if (!memory)
    return;
  AllocationHeader header;
  std::memcpy(&header, static_cast<u8*>(memory) - sizeof(header), sizeof(header));
  Memory::free(Memory::plugins_heap(), static_cast<u8*>(memory) - header.offset);
}

// A null pointer acts as a fresh allocation with alignment 8, which rises to 16. Otherwise the
// data always moves to a new block with the old alignment, min(old size, new size) bytes are
// copied, and then the old block is freed. If the new allocation fails, null is returned and the
// old block stays valid.
void* reallocate(void* memory, size_t bytes)
{
  if (!memory)
    return allocate(bytes, 8);
  AllocationHeader header;
  std::memcpy(&header, static_cast<u8*>(memory) - sizeof(header), sizeof(header));
  void* moved = allocate(bytes, header.offset);
  if (!moved)
    return nullptr;
  std::memcpy(moved, memory, header.size < bytes ? header.size : bytes);
  free(memory);
  return moved;
}

// Adapts the pool's range callback to the plugin's C callback: the range's x and y come first,
// then the thread index and the captured user data. The pool's third argument is dropped.
Jobs::JobFunction job_function(lb_job_fn job, void* user_data)
{
  return [job, user_data](glm::uvec2 range, u32 thread_index, u32)
  { job(range.x, range.y, thread_index, user_data); };
}

void run_parallel(lb_job_fn job, u32 item_count, void* user_data)
{
  // A null function only logs; nothing runs.
  if (!job)
  {
    LB_WARNING("A plugin ran a job without a function.");
    return;
  }
  Jobs::run_parallel(Jobs::main_pool(), item_count, job_function(job, user_data));
}

// Job groups of plugins live in a fixed set of slots; a group's slot is free again once a wait
// on it returned.
constexpr u32 job_group_slots = 64;
// Slot i is reached through handle i + 1, so handle 0 never names a group and can serve as the
// failure value.
struct JobGroups
{
  std::array<Jobs::JobGroup, job_group_slots> groups;
  std::array<bool, job_group_slots> used{};
} job_groups;

Jobs::JobGroup* find_group(lb_job_group group)
{
  // Handle 0, any handle above 64, or a slot not in use is rejected with a warning; handle 1 maps
  // to slot 0.
  if (group == 0 || group > job_group_slots || !job_groups.used[group - 1])
  {
    LB_WARNING("A plugin used the unknown job group %u.", group);
    return nullptr;
  }
  return &job_groups.groups[group - 1];
}

lb_job_group create_job_group(lb_job_fn job, u32 item_count, void* user_data)
{
  if (!job)
  {
    LB_WARNING("A plugin created a job group without a function.");
    return 0;
  }
  // Takes the first free slot from the front, so the first group made gets handle 1.
  for (u32 i = 0; i < job_group_slots; ++i)
  {
    if (job_groups.used[i])
      continue;
    job_groups.used[i] = true;
    Jobs::JobGroup& group = job_groups.groups[i];
    group.item_count = item_count;
    group.minimum_items_per_batch = 0;
    group.batches_per_thread = 4;
    group.entry = &Jobs::run_group_function;
    group.function = job_function(job, user_data);
    return i + 1;
  }
  LB_WARNING("A plugin has %u job groups that were never waited for; no more can be created.",
             job_group_slots);
  return 0;
}

lb_bool dispatch_job_group(lb_job_group group)
{
  Jobs::JobGroup* found = find_group(group);
  // An unknown handle returns 0 without dispatching anything.
  return found && Jobs::dispatch(Jobs::main_pool(), *found) ? 1 : 0;
}

void wait_job_group(lb_job_group group)
{
  if (Jobs::JobGroup* found = find_group(group))
  {
    Jobs::wait(Jobs::main_pool(), *found);
    // Dropping the function releases the captured callback. The slot is then free, and the next
    // create_job_group may hand out this same handle.
    found->function = nullptr;
    job_groups.used[group - 1] = false;
  }
}

lb_bool job_group_is_done(lb_job_group group)
{
  const Jobs::JobGroup* found = find_group(group);
  // An unknown handle, including one that has already been waited for, counts as done, so a
  // polling loop still ends; the lookup also logs its warning.
  return !found || Jobs::is_done(*found) ? 1 : 0;
}

// The initialisers are positional, so their order must match the field order of lb_base_i. The
// setters and getters come in pairs, one pair per value type.
lb_base_i base_table = {
    [](lb_ref ref) -> lb_bool { return Ref(ref).valid() ? 1 : 0; },
    [](lb_ref ref) -> u32 { return Ref(ref).type_id(); },
    [](lb_ref ref) -> u32 { return Ref(ref).index(); },
    [](lb_ref ref) -> u32 { return Ref(ref).generation(); },
    [](lb_name name) -> const char* { return Name(name).text(); },
    [](const char* text) -> lb_name { return Name(text).hash; },
    [](float value) { return make(&ValueTypes::float_type, value); },
    [](lb_variant variant) { return read<float>(&ValueTypes::float_type, variant); },
    [](u32 value) { return make(&ValueTypes::uint_type, value); },
    [](lb_variant variant) { return read<u32>(&ValueTypes::uint_type, variant); },
    [](i32 value) { return make(&ValueTypes::int_type, value); },
    [](lb_variant variant) { return read<i32>(&ValueTypes::int_type, variant); },
    [](lb_name value) { return make(&ValueTypes::name_type, Name(value)); },
    [](lb_variant variant) -> lb_name { return read<Name>(&ValueTypes::name_type, variant).hash; },
    [](const float* values) { return make_vector<float, 2>(&ValueTypes::vec2, values); },
    [](lb_variant variant, float* out) { return read_vector<float, 2>(&ValueTypes::vec2, variant, out); },
    [](const float* values) { return make_vector<float, 3>(&ValueTypes::vec3, values); },
    [](lb_variant variant, float* out) { return read_vector<float, 3>(&ValueTypes::vec3, variant, out); },
    [](const float* values) { return make_vector<float, 4>(&ValueTypes::vec4, values); },
    [](lb_variant variant, float* out) { return read_vector<float, 4>(&ValueTypes::vec4, variant, out); },
    [](const float* values) { return make_vector<float, 4>(&ValueTypes::quat, values); },
    [](lb_variant variant, float* out) { return read_vector<float, 4>(&ValueTypes::quat, variant, out); },
    [](const i32* values) { return make_vector<i32, 2>(&ValueTypes::ivec2, values); },
    [](lb_variant variant, i32* out) { return read_vector<i32, 2>(&ValueTypes::ivec2, variant, out); },
    [](const i32* values) { return make_vector<i32, 3>(&ValueTypes::ivec3, values); },
    [](lb_variant variant, i32* out) { return read_vector<i32, 3>(&ValueTypes::ivec3, variant, out); },
    [](const i32* values) { return make_vector<i32, 4>(&ValueTypes::ivec4, values); },
    [](lb_variant variant, i32* out) { return read_vector<i32, 4>(&ValueTypes::ivec4, variant, out); },
    [](const u32* values) { return make_vector<u32, 2>(&ValueTypes::uvec2, values); },
    [](lb_variant variant, u32* out) { return read_vector<u32, 2>(&ValueTypes::uvec2, variant, out); },
    [](const u32* values) { return make_vector<u32, 3>(&ValueTypes::uvec3, values); },
    [](lb_variant variant, u32* out) { return read_vector<u32, 3>(&ValueTypes::uvec3, variant, out); },
    [](const u32* values) { return make_vector<u32, 4>(&ValueTypes::uvec4, values); },
    [](lb_variant variant, u32* out) { return read_vector<u32, 4>(&ValueTypes::uvec4, variant, out); },
    [](lb_name resource) {
      // Only the name is stored; the handle stays empty, and the matching getter returns just the
      // name's hash.
      return make(&ValueTypes::resource_reference, ResourceReference{Name(resource), Ref()});
    },
    [](lb_variant variant) -> lb_name
    { return read<ResourceReference>(&ValueTypes::resource_reference, variant).name.hash; },
    []() { return Components::World::get_world_time(); },
    []() { return get_delta_time(); },
    &allocate,
    &reallocate,
    &free,
    &run_parallel,
    &create_job_group,
    &dispatch_job_group,
    &wait_job_group,
    &job_group_is_done,
};

// A null key or language becomes the empty string before it reaches Name.
lb_localization_i localization_table = {
    [](const char* key) { return Localization::get_text(Name(key ? key : "")); },
    []() -> lb_name { return Localization::get_selected_language().hash; },
    [](const char* language) { Localization::select_language(Name(language ? language : "")); },
};

lb_logging_i logging_table = {
    [](const char* text) { LB_INFO("%s", text ? text : ""); },
    [](const char* text) { LB_WARNING("%s", text ? text : ""); },
    [](const char* text) { LB_ERROR("%s", text ? text : ""); },
};
} // namespace

lb_base_i* base_api()
{
  // Returns the same namespace-scope table on every call, and it exists for the whole run, so a
  // plugin may keep the pointer.
  return &base_table;
}

lb_logging_i* logging_api()
{
  return &logging_table;
}

lb_localization_i* localization_api()
{
  return &localization_table;
}
} // namespace Lumbra::Core::ApiRegistry
