// The table "lb_component_node_i": node components, their hierarchy and transforms.
#include "core/components/node_manager.h"
#include "core/log.h"
#include "core/plugins/api_components.h"
#include "core/plugins/engine_apis.h"

#include <glm/gtc/type_ptr.hpp>

namespace Lumbra::Core::ApiRegistry
{
namespace
{
namespace Nodes = Components::NodeManager;

// Reads and writes of a stale or foreign handle do nothing (reads give zeros) instead of reaching
// into another node's slot.
bool live(lb_ref node)
{
  return Nodes::is_live(Ref(node));
}

// Both put overloads ignore a null out pointer, so a plugin may pass null to skip a read.
void put(const glm::vec3& value, float* out)
{
  if (out)
    out[0] = value.x, out[1] = value.y, out[2] = value.z;
}

void put(const glm::quat& value, float* out)
{
  // Writes w first, the same order in which write_quat reads back through glm::quat(w, x, y, z).
  if (out)
    out[0] = value.w, out[1] = value.x, out[2] = value.y, out[3] = value.z;
}

// get is one of the node manager's getters taking a Ref; its result goes through put, so T must be
// glm::vec3 or glm::quat.
template <typename T> void read(lb_ref node, T (*get)(Ref), float* out)
{
  put(live(node) ? get(Ref(node)) : T{}, out);
}

void write_vec3(lb_ref node, void (*set)(Ref, const glm::vec3&), const float* in)
{
  // Both a live node and a non-null input are needed; otherwise the node keeps its value.
  if (live(node) && in)
    set(Ref(node), glm::vec3(in[0], in[1], in[2]));
}

void write_quat(lb_ref node, void (*set)(Ref, const glm::quat&), const float* in)
{
  if (live(node) && in)
    set(Ref(node), glm::quat(in[0], in[1], in[2], in[3]));
}

lb_ref link(lb_ref node, Ref (*get)(Ref))
{
  // Shared by the parent, first child and sibling queries; a stale node gives LB_INVALID_REF.
  return live(node) ? get(Ref(node)).value : LB_INVALID_REF;
}

// Each listed node with its subtree, parents before children.
void update_transforms(const lb_ref* nodes, u32 count)
{
  if (!nodes)
    return;
  // handles collects each listed node followed by its subtree in breadth-first order.
  Array<Ref> handles;
  for (u32 i = 0; i < count; ++i)
  {
    // Stale entries are skipped and do not stop the rest of the list.
    if (!live(nodes[i]))
      continue;
    const size_t first = handles.size();
    handles.push_back(Ref(nodes[i]));
    // at is an index, not an iterator, because push_back inside the loop may move the array; the
    // loop ends once no new children are added. A root A with children B and C, where B has child
    // D, gives A, B, C, D.
    for (size_t at = first; at < handles.size(); ++at)
      for (Ref child = Nodes::get_first_child(handles[at]); child.valid();
           child = Nodes::get_next_sibling(child))
        handles.push_back(child);
  }
  // One batched update over every collected node.
  Nodes::update_transforms(handles.data(), static_cast<u32>(handles.size()));
}

void set_flags(lb_ref node, u32 flags)
{
  if (!live(node))
    return;
  // Refused rather than narrowed, so flags of 256 are not stored as 0.
  if (flags > 255)
  {
    LB_WARNING("Node flags %u do not fit in a byte; the flags stay as they were.", flags);
    return;
  }
  Nodes::set_flags(Ref(node), static_cast<u8>(flags));
}

// The node block also passes the manager's property lister in its last slot; the entries after it
// follow the layout of lb_component_node_i.
lb_component_node_i node_table = {
    LB_COMPONENT_BLOCK_OF(Nodes, "Node", Nodes::get_node_at, nullptr, &Nodes::list_properties),
    [](lb_ref node) { return link(node, &Nodes::get_parent); },
    [](lb_ref node) { return link(node, &Nodes::get_first_child); },
    [](lb_ref node) { return link(node, &Nodes::get_next_sibling); },
    [](lb_ref node) { return link(node, &Nodes::get_previous_sibling); },
    [](lb_ref child, lb_ref parent) -> lb_bool
    { return live(child) && live(parent) && Nodes::attach(Ref(child), Ref(parent)) ? 1 : 0; },
    [](lb_ref node)
    {
      if (live(node))
        Nodes::detach(Ref(node));
    },
    [](lb_ref node) -> u32 { return live(node) ? Nodes::get_depth(Ref(node)) : 0; },
    [](lb_ref node) -> u32 { return live(node) ? Nodes::get_flags(Ref(node)) : 0; },
    &set_flags,
    [](lb_ref node) -> lb_bool { return live(node) && Nodes::is_disabled(Ref(node)) ? 1 : 0; },
    [](lb_ref node) -> lb_bool { return live(node) && Nodes::is_spawned(Ref(node)) ? 1 : 0; },
    [](lb_ref node, float* out) { read(node, &Nodes::get_local_position, out); },
    [](lb_ref node, const float* in) { write_vec3(node, &Nodes::set_local_position, in); },
    [](lb_ref node, float* out) { read(node, &Nodes::get_local_orientation, out); },
    [](lb_ref node, const float* in) { write_quat(node, &Nodes::set_local_orientation, in); },
    [](lb_ref node, float* out) { read(node, &Nodes::get_local_euler_angles, out); },
    [](lb_ref node, const float* in) { write_vec3(node, &Nodes::set_local_euler_angles, in); },
    [](lb_ref node, float* out) { read(node, &Nodes::get_local_size, out); },
    [](lb_ref node, const float* in) { write_vec3(node, &Nodes::set_local_size, in); },
    [](lb_ref node, float* out) { read(node, &Nodes::get_world_position, out); },
    [](lb_ref node, const float* in) { write_vec3(node, &Nodes::set_world_position, in); },
    [](lb_ref node, float* out) { read(node, &Nodes::get_world_orientation, out); },
    [](lb_ref node, const float* in) { write_quat(node, &Nodes::set_world_orientation, in); },
    [](lb_ref node, float* out) { read(node, &Nodes::get_world_size, out); },
    [](lb_ref node, const float* in) { write_vec3(node, &Nodes::set_world_size, in); },
    [](lb_ref node, float* out)
    {
      if (!out)
        return;
      // A stale node reads as the identity matrix, not as zeros.
      const glm::mat4 matrix = live(node) ? Nodes::get_world_matrix(Ref(node)) : glm::mat4(1.0f);
      // glm keeps the matrix column-major, so the sixteen floats are copied column by column.
      const float* values = glm::value_ptr(matrix);
      for (int i = 0; i < 16; ++i)
        out[i] = values[i];
    },
    &update_transforms,
    [](lb_ref node)
    {
      if (live(node))
        Nodes::request_transform_update(Ref(node));
    },
    []() { return static_cast<u32>(Nodes::get_roots().size()); },
    [](u32 index) -> lb_ref
    {
      const Array<Ref>& roots = Nodes::get_roots();
      // Indices past the current root list give LB_INVALID_REF.
      return index < roots.size() ? roots[index].value : LB_INVALID_REF;
    },
};
} // namespace

lb_component_node_i* node_api()
{
  return &node_table;
}
} // namespace Lumbra::Core::ApiRegistry
