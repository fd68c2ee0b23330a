// Scene import: flattening a ".vox" scene graph and instantiating it as entities.
//
// Placement: MagicaVoxel puts a model's centre, the voxel corner floor(size / 2) on each file
// axis, at its shape node's position, and turns the model about that point. The engine places a
// grid by its corner (grid point 0 sits at the node's origin), so each entity's position is the
// node position minus the rotated centre. With engine X mirrored, the centre on X is counted from
// the other side: size - floor(size / 2).
#include "core/voxels/vox_scene_import.h"

#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "core/components/properties.h"
#include "core/file_system.h"
#include "core/json_file.h"
#include "core/log.h"

#include <cstdio>
#include <string>

namespace Lumbra::Core::Voxels
{
namespace
{
struct Pending
{
  u32 node;
  glm::vec3 position;
  glm::quat rotation;
};

// Gives the entity a voxel shape component through the generic operations and the type's own
// serializer, so the import works with whatever manager registers "VoxelShape".
void attach_voxel_shape(Ref entity, const char* shape_name)
{
  const ComponentOperations* operations = get_component_operations(LB_NAME("VoxelShape"));
  const ComponentSerializer* serializer = get_component_serializer(LB_NAME("VoxelShape"));
  if (!operations || !operations->create || !serializer || !serializer->read)
    return;
  const Ref component = operations->create(entity);
  if (!component.valid())
    return;
  JsonDocument properties(rapidjson::kObjectType);
  const Name name(shape_name);
  write_property(properties, properties.GetAllocator(), "voxelShapeName", ValueTypes::name_type(), &name,
                 true);
  serializer->read(component, properties, SerializeOptions{});
  if (operations->refresh)
    operations->refresh(component);
}
} // namespace

void flatten_vox_scene(const VoxContent& content, Array<VoxShapeInstance>& shapes)
{
  const u32 count = static_cast<u32>(content.nodes.size());
  HashMap<u32, u32> index_of;
  Array<u8> is_child(count, 0);
  for (u32 i = 0; i < count; ++i)
    index_of.emplace(content.nodes[i].id, i);
  for (const VoxSceneNode& node : content.nodes)
    for (u32 child : node.children)
    {
      const auto found = index_of.find(child);
      if (found != index_of.end())
        is_child[found->second] = 1;
    }

  // An explicit stack: a hostile file may nest as deep as it is long. The reader refuses graphs
  // that are not forests, so every node is visited once.
  Array<Pending> stack;
  Array<u8> visited(count, 0);
  for (u32 root = 0; root < count; ++root)
  {
    if (is_child[root])
      continue;
    stack.push_back({root, glm::vec3(0.0f), glm::quat(1.0f, 0.0f, 0.0f, 0.0f)});
    while (!stack.empty())
    {
      const Pending current = stack.back();
      stack.pop_back();
      if (visited[current.node])
        continue;
      visited[current.node] = 1;
      const VoxSceneNode& node = content.nodes[current.node];
      glm::vec3 position = current.position;
      glm::quat rotation = current.rotation;
      if (node.type == VoxNodeType::transform)
      {
        position += rotation * glm::vec3(node.translation);
        rotation = glm::normalize(rotation * node.rotation);
      }
      else if (node.type == VoxNodeType::shape)
      {
        shapes.push_back({node.model_id, position, rotation});
      }
      // Reversed, so children come off the stack in file order.
      for (size_t c = node.children.size(); c-- > 0;)
      {
        const auto found = index_of.find(node.children[c]);
        if (found != index_of.end())
          stack.push_back({found->second, position, rotation});
      }
    }
  }
}

glm::vec3 vox_model_centre(glm::u16vec3 dimensions)
{
  return glm::vec3(static_cast<float>(dimensions.x - dimensions.x / 2), static_cast<float>(dimensions.y / 2),
                   static_cast<float>(dimensions.z / 2));
}

Ref import_vox_scene(Name name)
{
  using namespace Components;
  const char* text = name.text();
  if (!name.valid() || !*text || !is_safe_data_path(text))
  {
    LB_WARNING("Cannot import the '.vox' scene '%s': the name is not a file name inside \"media/voxels/\".",
               text);
    return invalid_ref;
  }
  const std::string path = std::string("media/voxels/") + text + ".vox";
  VoxContent content;
  if (!read_vox(path.c_str(), VoxParts::scene, content))
    return invalid_ref;
  if (content.nodes.empty())
  {
    LB_WARNING("The '.vox' file '%s' has no scene to import.", path.c_str());
    return invalid_ref;
  }
  Array<VoxShapeInstance> shapes;
  flatten_vox_scene(content, shapes);

  const Ref root = EntityManager::create_entity(name);
  if (!root.valid())
    return invalid_ref;
  const Ref root_node = EntityManager::get_node(root);
  Array<Ref> nodes;
  nodes.push_back(root_node);
  u32 index = 0;
  for (const VoxShapeInstance& shape : shapes)
  {
    char child_name[1100];
    std::snprintf(child_name, sizeof(child_name), "%s_model_%u", text, index++);
    const Ref entity = EntityManager::create_entity(Name(child_name));
    if (!entity.valid())
    {
      LB_WARNING("The scene '%s' was only partly imported: no more entities can be created.", text);
      break;
    }
    const Ref node = EntityManager::get_node(entity);
    NodeManager::attach(node, root_node);
    const glm::vec3 centre = vox_model_centre(content.model_dimensions[shape.model_id]);
    NodeManager::set_local_position(node, shape.position - shape.rotation * centre);
    NodeManager::set_local_orientation(node, shape.rotation);
    nodes.push_back(node);

    char shape_name[1100];
    if (shape.model_id == 0)
      std::snprintf(shape_name, sizeof(shape_name), "%s", text);
    else
      std::snprintf(shape_name, sizeof(shape_name), "%s_%u", text, shape.model_id);
    attach_voxel_shape(entity, shape_name);
  }
  NodeManager::update_transforms(nodes.data(), static_cast<u32>(nodes.size()));
  LB_INFO("Imported %u models of the scene '%s'...", static_cast<u32>(nodes.size() - 1), text);
  return root;
}
} // namespace Lumbra::Core::Voxels
