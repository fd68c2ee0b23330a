// World, prefab and save-data files, the world root, the world time and the world bounds, and
// the hand-over of a world's voxel snapshots (its ".snapshots" folder) to the snapshot store.
//
// Files are outside input: every member is checked for its kind before use, a problem costs the
// member (with a warning) rather than the file, and only a file that cannot be loaded as a whole
// (not JSON, too deep, not an array of entity objects, more entities than the managers hold) is
// refused, before anything in the running world changes.
#include "core/components/world.h"

#include "core/app_hooks.h"
#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/properties.h"
#include "core/file_system.h"
#include "core/game_state.h"
#include "core/json_file.h"
#include "core/log.h"
#include "core/particles/particle_system.h"
#include "core/settings.h"
#include "core/voxels/snapshot_store.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace Lumbra::Core::Components::World
{
namespace
{
// A name is one identifier; anything longer is damage, and interning it would only waste memory.
constexpr size_t max_name_bytes = 1024;
// The longest component type name printed in a warning.
constexpr int max_printed_type_bytes = 128;
// Warnings per file about its contents; a hostile file must not be able to flood the log.
constexpr u32 max_reported_problems = 32;
// Far above any world the entity limit allows (65,535 entities at a few kilobytes each).
constexpr size_t max_file_bytes = 512u * 1024u * 1024u;

constexpr float float_max = 3.4028235e38f;
constexpr NodeManager::Bounds empty_bounds{glm::vec3(float_max), glm::vec3(-float_max)};

struct State
{
  Ref root;               // the current world's root entity; invalid when no world is open
  Array<Ref> loose_roots; // entities of the world file whose parent link was unusable
  Ref editor_camera;
  float world_time = 0.0f;
  NodeManager::Bounds bounds = empty_bounds;
} state;

// Collects the content problems of one file: the first few are logged, the rest only counted.
class Problems
{
public:
  explicit Problems(const std::string& file_path) : path(file_path) {}
  ~Problems()
  {
    if (count > max_reported_problems)
      LB_WARNING("%u more problems in '%s' were not reported.", count - max_reported_problems, path.c_str());
  }
  Problems(const Problems&) = delete;
  Problems& operator=(const Problems&) = delete;

  __attribute__((format(printf, 2, 3))) void report(const char* format, ...)
  {
    if (++count > max_reported_problems)
      return;
    char text[Log::line_capacity];
    va_list arguments;
    va_start(arguments, format);
    std::vsnprintf(text, sizeof(text), format, arguments);
    va_end(arguments);
    LB_WARNING("%s", text);
  }
  const char* file() const { return path.c_str(); }

private:
  std::string path;
  u32 count = 0;
};

// Keeps the log indented for the lifetime of a load or save.
struct LogGroup
{
  LogGroup() { Log::indent(); }
  ~LogGroup() { Log::unindent(); }
  LogGroup(const LogGroup&) = delete;
  LogGroup& operator=(const LogGroup&) = delete;
};

// Marks the nodes created (and destroyed) meanwhile as part of the world, not spawned by play.
struct WorldLoadingScope
{
  bool previous = NodeManager::is_world_loading();
  WorldLoadingScope() { NodeManager::set_world_loading(true); }
  ~WorldLoadingScope() { NodeManager::set_world_loading(previous); }
  WorldLoadingScope(const WorldLoadingScope&) = delete;
  WorldLoadingScope& operator=(const WorldLoadingScope&) = delete;
};

Name node_type()
{
  return LB_NAME("Node");
}

// Every entity's node is held by the entity itself, whatever the node manager's table offers.
Ref component_of_type(Name type, const ComponentOperations& operations, Ref entity)
{
  if (type == node_type())
    return EntityManager::get_node(entity);
  return operations.get_component ? operations.get_component(entity) : invalid_ref;
}

// ---- Names and paths ----

// A prefab path may reach into subfolders but must stay inside the data source.
bool is_prefab_path(const char* path)
{
  if (!path || !is_safe_data_path(path))
    return false;
  const char last = path[std::strlen(path) - 1];
  return last != '/' && last != '\\';
}

bool accept_plain_name(const char* name, const char* kind)
{
  if (is_plain_file_name(name))
    return true;
  LB_WARNING("The %s name '%s' is refused: it must be a file name without folders or \"..\".", kind,
             name ? name : "");
  return false;
}

// ---- Reading ----

bool read_document(const std::string& path, u32 source_flags, JsonDocument& document)
{
  Array<u8> bytes;
  if (!read_file(path.c_str(), bytes, source_flags))
    return false;
  if (bytes.size() > max_file_bytes)
  {
    LB_WARNING("The file '%s' is larger than %zu bytes and is not loaded.", path.c_str(), max_file_bytes);
    return false;
  }
  return parse_json(bytes, document);
}

// The checks a file must pass as a whole before the running world is touched.
bool check_document(const JsonDocument& document, const std::string& path, u32 room)
{
  if (!document.IsArray())
  {
    LB_WARNING("The file '%s' does not hold an array of entities.", path.c_str());
    return false;
  }
  if (document.Empty())
  {
    LB_WARNING("The file '%s' holds no entities.", path.c_str());
    return false;
  }
  if (document.Size() > room)
  {
    LB_WARNING("The file '%s' holds %u entities, more than the %u the entity manager has room for.",
               path.c_str(), document.Size(), room);
    return false;
  }
  for (rapidjson::SizeType i = 0; i < document.Size(); ++i)
  {
    if (!document[i].IsObject())
    {
      LB_WARNING("Entity %u of the file '%s' is not an object.", i, path.c_str());
      return false;
    }
  }
  return true;
}

// Room left in the entity manager when `leaving` entities are about to go.
u32 entity_room(u32 leaving)
{
  const u32 active = EntityManager::get_num_active();
  const u32 staying = active > leaving ? active - leaving : 0;
  return staying < max_objects_per_storage ? max_objects_per_storage - staying : 0;
}

Name read_entity_name(const JsonValue& object, u32 index, Problems& problems)
{
  const auto found = object.FindMember("name");
  if (found == object.MemberEnd())
    return Name();
  const JsonValue& name = found->value;
  if (!name.IsString())
  {
    problems.report("Entity %u of '%s' has a \"name\" that is not text; it gets no name.", index,
                    problems.file());
    return Name();
  }
  if (name.GetStringLength() > max_name_bytes || std::strlen(name.GetString()) != name.GetStringLength())
  {
    problems.report(
        "Entity %u of '%s' has a \"name\" longer than %zu bytes or with a zero byte; it gets no name.", index,
        problems.file(), max_name_bytes);
    return Name();
  }
  return Name(name.GetString());
}

void read_components(Ref entity, const JsonValue& object, u32 index, const SerializeOptions& options,
                     Problems& problems, Array<Name>& seen_types)
{
  const auto entries = object.FindMember("propertyEntries");
  if (entries == object.MemberEnd())
    return;
  if (!entries->value.IsArray())
  {
    problems.report(
        "Entity %u of '%s' has \"propertyEntries\" that are not an array; its components are skipped.", index,
        problems.file());
    return;
  }
  // Serializers may assume they get an object; a missing or broken one reads as no properties.
  static const JsonValue no_properties(rapidjson::kObjectType);
  seen_types.clear();
  for (const JsonValue& entry : entries->value.GetArray())
  {
    const auto type_member = entry.IsObject() ? entry.FindMember("type") : JsonValue::ConstMemberIterator();
    if (!entry.IsObject() || type_member == entry.MemberEnd() || !type_member->value.IsString())
    {
      problems.report("Entity %u of '%s' has a component entry without a \"type\" text; it is skipped.",
                      index, problems.file());
      continue;
    }
    // Hashed without interning: unknown type names from a file never reach the name table.
    const char* type_text = type_member->value.GetString();
    const Name type(hash_name(type_text));
    const ComponentOperations* operations = get_component_operations(type);
    if (!operations)
    {
      problems.report("Unknown component type %.*s encountered. Skipping...", max_printed_type_bytes,
                      type_text);
      continue;
    }
    if (std::find(seen_types.begin(), seen_types.end(), type) != seen_types.end())
    {
      problems.report("Entity %u of '%s' has a second \"%s\" entry; it is skipped.", index, problems.file(),
                      type.text());
      continue;
    }
    seen_types.push_back(type);

    const JsonValue* properties = &no_properties;
    const auto found = entry.FindMember("properties");
    if (found != entry.MemberEnd())
    {
      if (found->value.IsObject())
        properties = &found->value;
      else
        problems.report("Entity %u of '%s' has \"%s\" properties that are not an object; defaults are used.",
                        index, problems.file(), type.text());
    }

    Ref component;
    if (type == node_type())
    {
      component = EntityManager::get_node(entity);
    }
    else
    {
      if (!operations->create)
      {
        problems.report("Component type %s cannot be created from a file. Skipping...", type.text());
        continue;
      }
      component = operations->create(entity);
      if (!component.valid())
      {
        problems.report("Entity %u of '%s' could not get its \"%s\" component; it is skipped.", index,
                        problems.file(), type.text());
        continue;
      }
      if (operations->reset)
        operations->reset(component);
    }
    const ComponentSerializer* serializer = get_component_serializer(type);
    if (serializer && serializer->read)
      serializer->read(component, *properties, options);
  }
}

// The parent position of element `index`, or false (with a warning when the link is broken)
// when the entity stays a root.
bool read_parent(const JsonValue& object, u32 index, Problems& problems, u32& parent)
{
  const auto found = object.FindMember("offsetToParent");
  if (index == 0)
  {
    if (found != object.MemberEnd() && !(found->value.IsInt64() && found->value.GetInt64() == 0))
      problems.report("The first entity of '%s' has an \"offsetToParent\" other than 0; it is ignored.",
                      problems.file());
    return false;
  }
  if (found == object.MemberEnd() || !found->value.IsInt64())
  {
    problems.report("Entity %u of '%s' has no whole-number \"offsetToParent\"; it stays a root.", index,
                    problems.file());
    return false;
  }
  const i64 offset = found->value.GetInt64();
  if (offset >= 0 || offset < -static_cast<i64>(index))
  {
    problems.report(
        "Entity %u of '%s' has an \"offsetToParent\" of %lld, which does not lead to an earlier entity; "
        "it stays a root.",
        index, problems.file(), static_cast<long long>(offset));
    return false;
  }
  parent = static_cast<u32>(static_cast<i64>(index) + offset);
  return true;
}

void load_resources(const Array<Ref>& entities)
{
  const Array<Name>& types = get_component_types();
  for (Ref entity : entities)
  {
    for (size_t t = 0; t < types.size(); ++t)
    {
      const ComponentOperations* operations = get_component_operations(types[t]);
      if (!operations || !operations->load_resources)
        continue;
      const Ref component = component_of_type(types[t], *operations, entity);
      if (component.valid())
        operations->load_resources(&component, 1);
    }
  }
}

// Creates the entities of a checked document and returns the first. Entities whose parent link
// is unusable stay roots and are appended to `loose_roots`.
Ref read_entities(const JsonDocument& document, const std::string& path, const SerializeOptions& options,
                  Array<Ref>& loose_roots)
{
  Problems problems(path);
  const u32 count = document.Size();
  Array<Ref> entities;
  Array<Ref> nodes;
  entities.reserve(count);
  nodes.reserve(count);
  Array<Name> seen_types;
  for (u32 i = 0; i < count; ++i)
  {
    const JsonValue& object = document[i];
    const Ref entity = EntityManager::create_entity(read_entity_name(object, i, problems));
    if (!entity.valid())
    {
      // Only when another manager ran out of room: half a file is worse than none.
      LB_WARNING("Entity %u of '%s' could not be created; nothing of the file is kept.", i, path.c_str());
      EntityManager::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
      return invalid_ref;
    }
    entities.push_back(entity);
    nodes.push_back(EntityManager::get_node(entity));
    u64 uuid = 0;
    if (options.uuids && read_uuid(object, uuid))
      EntityManager::set_uuid(entity, uuid);
    read_components(entity, object, i, options, problems, seen_types);
  }

  // Attaching in file order appends each child after its earlier siblings, so the file's order
  // is the child order.
  for (u32 i = 0; i < count; ++i)
  {
    u32 parent = 0;
    if (read_parent(document[i], i, problems, parent) && NodeManager::attach(nodes[i], nodes[parent]))
      continue;
    if (i != 0)
      loose_roots.push_back(entities[i]);
  }
  // Parents precede their children in the file, so one pass in file order settles every node.
  NodeManager::update_transforms(nodes.data(), count, NodeManager::node_moved_event);
  load_resources(entities);
  return entities[0];
}

// ---- Writing ----

struct WritableType
{
  Name type;
  const ComponentOperations* operations;
  const ComponentSerializer* serializer;
};

// The subtree in depth-first pre-order with each entry's parent position. Spawned nodes below
// the root are left out with their subtrees; the root itself was asked for and is always written.
struct Placed
{
  Ref node;
  u32 parent; // array position; the entry's own position for the root
};

void place_subtree(Ref root_node, Array<Placed>& order)
{
  Array<Placed> stack;
  Array<Ref> children;
  stack.push_back({root_node, 0});
  while (!stack.empty())
  {
    const Placed item = stack.back();
    stack.pop_back();
    const u32 position = static_cast<u32>(order.size());
    order.push_back({item.node, order.empty() ? 0 : item.parent});
    children.clear();
    for (Ref child = NodeManager::get_first_child(item.node); child.valid();
         child = NodeManager::get_next_sibling(child))
    {
      if (!NodeManager::is_spawned(child))
        children.push_back(child);
    }
    // Reversed onto the stack so that the first child comes off first.
    for (auto child = children.rbegin(); child != children.rend(); ++child)
      stack.push_back({*child, position});
  }
}

// Fills `document` with `root`'s subtree; `written` (when given) receives the entities written.
void build_document(Ref root, const SerializeOptions& options, JsonDocument& document,
                    Array<Ref>* written = nullptr)
{
  Array<WritableType> types;
  for (Name type : get_component_types())
  {
    const ComponentOperations* operations = get_component_operations(type);
    const ComponentSerializer* serializer = get_component_serializer(type);
    if (!operations || !serializer || !serializer->write)
      continue;
    if (type != node_type() && !operations->get_component)
      continue;
    types.push_back({type, operations, serializer});
  }

  Array<Placed> order;
  place_subtree(EntityManager::get_node(root), order);

  JsonAllocator& allocator = document.GetAllocator();
  document.SetArray();
  document.Reserve(static_cast<rapidjson::SizeType>(order.size()), allocator);
  const SerializeOptions component_options{options.uuids, false};
  for (u32 position = 0; position < order.size(); ++position)
  {
    const Ref entity = NodeManager::get_entity(order[position].node);
    if (written)
      written->push_back(entity);
    JsonValue object(rapidjson::kObjectType);
    object.AddMember("name", JsonValue(EntityManager::get_name(entity).text(), allocator), allocator);
    if (options.uuids)
      write_uuid(object, allocator, EntityManager::get_uuid(entity));
    const i64 offset = static_cast<i64>(order[position].parent) - static_cast<i64>(position);
    object.AddMember("offsetToParent", JsonValue(offset), allocator);

    JsonValue entries(rapidjson::kArrayType);
    for (const WritableType& type : types)
    {
      const Ref component = component_of_type(type.type, *type.operations, entity);
      if (!component.valid())
        continue;
      JsonValue properties(rapidjson::kObjectType);
      type.serializer->write(component, properties, allocator, component_options);
      JsonValue entry(rapidjson::kObjectType);
      // Registered type names are interned for the life of the process: no copy needed.
      entry.AddMember("type", JsonValue(rapidjson::StringRef(type.type.text())), allocator);
      entry.AddMember("properties", properties, allocator);
      entries.PushBack(entry, allocator);
    }
    object.AddMember("propertyEntries", entries, allocator);
    document.PushBack(object, allocator);
  }
}

bool write_entities(Ref root, const std::string& path, const SerializeOptions& options)
{
  if (!EntityManager::is_live(root))
  {
    LB_WARNING("There is no entity to save to '%s'.", path.c_str());
    return false;
  }
  JsonDocument document;
  build_document(root, options, document);
  return write_json_file(path, document);
}

// ---- Voxel snapshots ----

namespace Snapshots = Voxels::SnapshotStore;

Name voxel_shape_type()
{
  return LB_NAME("VoxelShape");
}

// The "snapshotUuid" of a voxel shape component's properties; false when it has none.
bool read_snapshot_uuid(const JsonValue& properties, u64& uuid)
{
  u64 value = 0;
  if (!read_u64_member(properties, "snapshotUuid", value) || value == Snapshots::no_snapshot)
    return false;
  uuid = value;
  return true;
}

// The snapshots the saved voxel shape components refer to, as they were just written out (the
// components refreshed their snapshots while they were serialised).
void collect_saved_snapshots(const JsonDocument& document, Array<u64>& uuids)
{
  for (const JsonValue& object : document.GetArray())
  {
    const JsonValue& entries = object["propertyEntries"];
    for (const JsonValue& entry : entries.GetArray())
    {
      const JsonValue& type = entry["type"];
      if (Name(hash_name(type.GetString())) != voxel_shape_type())
        continue;
      u64 uuid = 0;
      if (read_snapshot_uuid(entry["properties"], uuid))
        uuids.push_back(uuid);
    }
  }
}

// The snapshots of live voxel shape components outside the saved tree (spawned ones): kept in the
// store for them, but not written beside the world. Read through the type's own serializer, which
// is the one generic way to a component's properties.
void collect_unsaved_snapshots(const Array<Ref>& written, Array<u64>& uuids)
{
  const ComponentOperations* operations = get_component_operations(voxel_shape_type());
  const ComponentSerializer* serializer = get_component_serializer(voxel_shape_type());
  if (!operations || !operations->get_component || !serializer || !serializer->write)
    return;
  Array<Ref> saved(written);
  std::sort(saved.begin(), saved.end(), [](Ref a, Ref b) { return a.value < b.value; });
  JsonDocument scratch;
  for (Ref entity : EntityManager::get_entities())
  {
    if (std::binary_search(saved.begin(), saved.end(), entity,
                           [](Ref a, Ref b) { return a.value < b.value; }))
      continue;
    const Ref component = operations->get_component(entity);
    if (!component.valid())
      continue;
    JsonValue properties(rapidjson::kObjectType);
    serializer->write(component, properties, scratch.GetAllocator(), SerializeOptions{true, false});
    u64 uuid = 0;
    if (read_snapshot_uuid(properties, uuid))
      uuids.push_back(uuid);
  }
}

bool save_snapshots(const std::string& world_file, const JsonDocument& document, const Array<Ref>& written)
{
  Array<u64> live;
  collect_saved_snapshots(document, live);
  Array<u64> leave_out;
  collect_unsaved_snapshots(written, leave_out);
  // A snapshot shared by a saved and an unsaved component is written all the same.
  std::sort(live.begin(), live.end());
  leave_out.erase(std::remove_if(leave_out.begin(), leave_out.end(),
                                 [&live](u64 uuid)
                                 { return std::binary_search(live.begin(), live.end(), uuid); }),
                  leave_out.end());
  live.insert(live.end(), leave_out.begin(), leave_out.end());
  return Snapshots::save_folder(Snapshots::folder_of_world_file(world_file), live, leave_out);
}

// ---- The open world ----

void destroy_world_entities()
{
  Array<Ref> doomed;
  doomed.reserve(state.loose_roots.size() + 1);
  if (EntityManager::is_live(state.root))
    doomed.push_back(state.root);
  for (Ref entity : state.loose_roots)
  {
    if (EntityManager::is_live(entity))
      doomed.push_back(entity);
  }
  EntityManager::destroy_entities(doomed.data(), static_cast<u32>(doomed.size()));
  state.root = invalid_ref;
  state.loose_roots.clear();
  state.editor_camera = invalid_ref;
}

u32 world_entity_count()
{
  Array<Ref> entities;
  EntityManager::collect_subtree(state.root, entities);
  for (Ref entity : state.loose_roots)
    EntityManager::collect_subtree(entity, entities);
  return static_cast<u32>(entities.size());
}

// Worlds unloaded so far (each load replaces the open world).
u32 world_generation = 0;

void call_world_unloaded_hook()
{
  // Emitters of the old world end with their particles, unless made to outlive it.
  Particles::ParticleSystem::stop_all_on_world_unload();
  ++world_generation;
  if (app_hooks().on_world_unloaded)
    app_hooks().on_world_unloaded();
}

bool has_extent(const NodeManager::Bounds& bounds)
{
  return glm::all(glm::lessThanEqual(bounds.min, bounds.max)) &&
         glm::any(glm::lessThan(bounds.min, bounds.max));
}
} // namespace

Ref create_world_root()
{
  if (EntityManager::is_live(state.root))
    return state.root;
  WorldLoadingScope loading;
  state.root = EntityManager::create_entity(LB_NAME("WorldRoot"));
  state.loose_roots.clear();
  return state.root;
}

// Replaces the open world with a checked document read from `path`; `name` (when valid) renames
// the new root.
bool replace_world(const JsonDocument& document, const std::string& path, Name name)
{

  leave_current_game_state(1);
  {
    WorldLoadingScope loading;
    destroy_world_entities();
    call_world_unloaded_hook();
    // The components restore their voxels from the snapshots as they are created.
    Snapshots::clear();
    Snapshots::load_folder(Snapshots::folder_of_world_file(path).c_str());
    state.root = read_entities(document, path, SerializeOptions{true, false}, state.loose_roots);
    // The world is known by its root's name, so saving it again writes the file it came from.
    if (state.root.valid() && name.valid())
      EntityManager::set_name(state.root, name);
    state.editor_camera = EntityManager::find_entity(LB_NAME("editing_camera"));
  }
  enter_current_game_state(1);
  return state.root.valid();
}

bool load_world(Name name)
{
  if (!accept_plain_name(name.text(), "world"))
    return false;
  const std::string path = world_read_path(name);
  LB_INFO("Loading world from file '%s'...", path.c_str());
  LogGroup group;

  // Everything that can refuse the file happens before the open world is touched.
  JsonDocument document;
  if (!read_document(path, SourceFlags::resources, document) ||
      !check_document(document, path, entity_room(world_entity_count())))
  {
    LB_WARNING("The world '%s' was not loaded; the open world stays as it was.", name.text());
    return false;
  }
  return replace_world(document, path, name);
}

bool save_world_state(const std::string& file)
{
  if (!EntityManager::is_live(state.root))
  {
    LB_WARNING("There is no open world to store.");
    return false;
  }
  JsonDocument document;
  Array<Ref> written;
  build_document(state.root, SerializeOptions{true, false}, document, &written);
  if (!write_json_file(file, document))
    return false;
  if (save_snapshots(file, document, written))
    return true;
  LB_WARNING("The voxel snapshots of the world state '%s' were not saved.", file.c_str());
  return false;
}

bool load_world_state(const std::string& file)
{
  JsonDocument document;
  if (!read_document(file, SourceFlags::plain_path, document) ||
      !check_document(document, file, entity_room(world_entity_count())))
  {
    LB_WARNING("The world state '%s' was not restored; the open world stays as it was.", file.c_str());
    return false;
  }
  return replace_world(document, file, Name());
}

bool remove_world_state(const std::string& file)
{
  namespace fs = std::filesystem;
  std::error_code file_error;
  std::error_code folder_error;
  fs::remove(file, file_error);
  fs::remove_all(Snapshots::folder_of_world_file(file), folder_error);
  if (file_error || folder_error)
  {
    LB_WARNING("Failed to remove the world state '%s' and its snapshots: '%s'.", file.c_str(),
               (file_error ? file_error : folder_error).message().c_str());
    return false;
  }
  return true;
}

bool save_world(Name name)
{
  LB_INFO("Saving world '%s'...", name.text());
  LogGroup group;
  std::string source;
  if (!accept_plain_name(name.text(), "world") || !active_data_source_folder(source))
    return false;
  if (!EntityManager::is_live(state.root))
  {
    LB_WARNING("There is no open world to save.");
    return false;
  }
  const Name previous = EntityManager::get_name(state.root);
  EntityManager::set_name(state.root, name);
  const std::string path = world_write_path(name);
  JsonDocument document;
  Array<Ref> written;
  build_document(state.root, SerializeOptions{true, false}, document, &written);
  if (!write_json_file(path, document))
  {
    EntityManager::set_name(state.root, previous);
    return false;
  }
  // The world file is in place; a snapshot folder that cannot be written still fails the save.
  if (save_snapshots(path, document, written))
    return true;
  LB_WARNING("The voxel snapshots of world '%s' were not saved.", name.text());
  return false;
}

void unload_world()
{
  WorldLoadingScope loading;
  destroy_world_entities();
  call_world_unloaded_hook();
  Voxels::SnapshotStore::clear();
}

Ref spawn_prefab(const char* path)
{
  if (!is_prefab_path(path))
  {
    LB_WARNING("The prefab path '%s' is refused: it must be relative and without \"..\".", path ? path : "");
    return invalid_ref;
  }
  const std::string file = std::string(path) + ".prefab.json";
  JsonDocument document;
  if (!read_document(file, SourceFlags::resources, document) ||
      !check_document(document, file, entity_room(0)))
    return invalid_ref;
  Array<Ref> loose_roots;
  return read_entities(document, file, SerializeOptions{false, false}, loose_roots);
}

bool save_prefab(Ref root, const char* path)
{
  std::string source;
  if (!is_prefab_path(path))
  {
    LB_WARNING("The prefab path '%s' is refused: it must be relative and without \"..\".", path ? path : "");
    return false;
  }
  if (!active_data_source_folder(source))
    return false;
  return write_entities(root, prefab_write_path(path), SerializeOptions{false, false});
}

Ref clone_entity(Ref entity)
{
  if (!EntityManager::is_live(entity))
  {
    LB_WARNING("Failed to clone an entity that does not exist.");
    return invalid_ref;
  }
  JsonDocument document;
  build_document(entity, SerializeOptions{false, false}, document);
  Array<Ref> loose_roots;
  const Ref copy = read_entities(document, "clone", SerializeOptions{false, false}, loose_roots);
  const Ref parent = NodeManager::get_parent(EntityManager::get_node(entity));
  if (copy.valid() && parent.valid())
    NodeManager::attach(EntityManager::get_node(copy), parent);
  return copy;
}

bool save_data(const char* name, Ref root)
{
  if (!accept_plain_name(name, "save data"))
    return false;
  return write_entities(root, save_data_path(name), SerializeOptions{true, false});
}

Ref load_data(const char* name)
{
  if (!accept_plain_name(name, "save data"))
    return invalid_ref;
  const std::string path = save_data_path(name);
  JsonDocument document;
  if (!read_document(path, SourceFlags::plain_path, document) ||
      !check_document(document, path, entity_room(0)))
    return invalid_ref;
  Array<Ref> loose_roots;
  return read_entities(document, path, SerializeOptions{true, false}, loose_roots);
}

Ref get_world_root()
{
  return EntityManager::is_live(state.root) ? state.root : invalid_ref;
}

Name get_current_world_name()
{
  return EntityManager::is_live(state.root) ? EntityManager::get_name(state.root) : Name();
}

Ref get_editor_camera()
{
  // A world built in the editor gets its camera after the load: it is found by name then.
  if (!EntityManager::is_live(state.editor_camera))
    state.editor_camera = EntityManager::find_entity(LB_NAME("editing_camera"));
  return EntityManager::is_live(state.editor_camera) ? state.editor_camera : invalid_ref;
}

void update(float dt)
{
  state.world_time += dt;
  NodeManager::Bounds bounds = empty_bounds;
  const u32 count = NodeManager::get_num_active();
  for (u32 position = 0; position < count; ++position)
  {
    const Ref node = NodeManager::get_node_at(position);
    if (NodeManager::is_spawned(node))
      continue;
    const NodeManager::Bounds box = NodeManager::get_world_bounds(node);
    if (!has_extent(box))
      continue;
    bounds.min = glm::min(bounds.min, box.min);
    bounds.max = glm::max(bounds.max, box.max);
  }
  state.bounds = bounds;
}

float get_world_time()
{
  return state.world_time;
}

NodeManager::Bounds get_world_bounds()
{
  return state.bounds;
}

std::string world_read_path(Name name)
{
  return std::string("worlds/") + name.text() + ".world.json";
}

std::string world_write_path(Name name)
{
  return active_data_source_text() + "/worlds/" + name.text() + ".world.json";
}

std::string prefab_write_path(const char* path)
{
  return active_data_source_text() + "/" + path + ".prefab.json";
}

std::string save_data_path(const char* name)
{
  return get_user_folder("save_data") + name + ".save_data.json";
}

u32 get_world_generation()
{
  return world_generation;
}
} // namespace Lumbra::Core::Components::World
