// The node hierarchy through real entities and nodes: slot and handle behaviour of the storage,
// attach / detach / destroy with their repairs, world transforms against hand-computed values,
// the level-by-level parallel update against the serial one, events, properties by name and the
// node's JSON form.
#include "core/components/node_manager.h"

#include "core/component_storage.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/game_state.h"
#include "core/jobs.h"
#include "core/log.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <unordered_set>
#include <vector>

namespace Lumbra::Core::Components
{
namespace
{
using Lumbra::Test::ScopedMainPool;

namespace Nodes = NodeManager;

// The managers are process-wide and start once; other test files may have started them already.
void ensure_world_managers()
{
  // Registration is looked up by component name, so init runs only for a manager no earlier test
  // has started, with Entity set up before Node.
  if (!get_component_operations(Name("Entity")))
    EntityManager::init();
  if (!get_component_operations(Name("Node")))
    NodeManager::init();
}

// The log lines `action` wrote, without label and time.
std::vector<std::string> logged_during(const std::function<void()>& action)
{
  // The mark is taken before the action runs and read after it, so only lines logged in between
  // are returned, and only their text is kept.
  const Lumbra::Test::LogMark mark;
  action();
  std::vector<std::string> lines;
  for (const Lumbra::Test::LoggedLine& line : mark.lines())
    lines.push_back(line.text);
  return lines;
}

bool has_line(const std::vector<std::string>& lines, const std::string& part)
{
  // Matches a substring anywhere in a line, so a warning wrapped in extra text still counts; an
  // empty list gives false.
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

void expect_near(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-5f)
{
  // Each of the three components is compared on its own, so a failure names the one that is off.
  for (int i = 0; i < 3; ++i)
    EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
}

// q and -q are the same rotation.
void expect_same_rotation(const glm::quat& actual, const glm::quat& expected, float tolerance = 1e-5f)
{
  // For unit quaternions the absolute dot product is 1 exactly when both give the same rotation,
  // whatever their signs; rotations a half turn apart give 0.
  EXPECT_NEAR(std::abs(glm::dot(actual, expected)), 1.0f, tolerance);
}

bool same_bits(const void* a, const void* b, size_t bytes)
{
  // Compares raw bytes, which is stricter than ==: -0.0 and 0.0 differ here, and two equal NaN bit
  // patterns match.
  return std::memcmp(a, b, bytes) == 0;
}

std::vector<Ref> events_now()
{
  // get_events reports the number of queued events through count and returns their array. Only
  // each event's node is copied, so the result stays usable after the buffer is cleared.
  u32 count = 0;
  const Nodes::NodeEvent* events = Nodes::get_events(&count);
  std::vector<Ref> nodes;
  for (u32 i = 0; i < count; ++i)
    nodes.push_back(events[i].node);
  return nodes;
}

// This turn takes +x to -z and +z to +x, which the hand-computed transform values below rely on.
const glm::quat quarter_turn_about_y = glm::angleAxis(glm::radians(90.0f), glm::vec3(0.0f, 1.0f, 0.0f));

class NodeManagerTest : public testing::Test
{
protected:
  void SetUp() override
  {
    ensure_world_managers();
    // A frame step before counting processes work left queued by earlier tests, so nodes_before is
    // a settled count for the check in TearDown.
    Nodes::update();
    nodes_before = Nodes::get_num_active();
  }

  void TearDown() override
  {
    // Entities go first, taking their nodes and those nodes' descendants with them. Loose nodes
    // follow newest first; any already destroyed with an ancestor is a stale handle, which destroy
    // ignores.
    EntityManager::destroy_entities(entities.data(), static_cast<u32>(entities.size()));
    for (auto node = loose_nodes.rbegin(); node != loose_nodes.rend(); ++node)
      Nodes::destroy(*node);
    // The final frame step runs before the count is compared. World loading is switched off so
    // that a test which set it cannot affect the next one.
    Nodes::update();
    Nodes::set_world_loading(false);
    // Any node a test made outside entity() or loose_node(), and did not destroy, shows up here as
    // a difference from the SetUp count.
    EXPECT_EQ(Nodes::get_num_active(), nodes_before) << "a test left nodes behind";
  }

  // An entity with its node; destroyed at the end of the test.
  Ref entity(const char* name = "node test")
  {
    // Creating an entity also gives it a node, reached with EntityManager::get_node. The entity is
    // recorded so that TearDown destroys both.
    const Ref made = EntityManager::create_entity(Name(name));
    entities.push_back(made);
    return made;
  }
  Ref node(const char* name = "node test") { return EntityManager::get_node(entity(name)); }
  // A node without an entity, for tests that need many of them cheaply.
  Ref loose_node()
  {
    // Passing invalid_ref as owner makes a node with no entity. When the storage is full the
    // result is invalid and is not recorded, so TearDown never destroys it.
    const Ref made = Nodes::create(invalid_ref);
    if (made.valid())
      loose_nodes.push_back(made);
    return made;
  }
  Ref child_of(Ref parent, const glm::vec3& local_position = glm::vec3(0.0f))
  {
    // The child is attached before its position is set, so the position counts as local to the
    // parent. A failed attach is reported, but the node is still returned.
    const Ref made = node();
    EXPECT_TRUE(Nodes::attach(made, parent));
    Nodes::set_local_position(made, local_position);
    return made;
  }

  // Handles destroyed in TearDown: entities through the entity manager, loose nodes one by one.
  std::vector<Ref> entities;
  std::vector<Ref> loose_nodes;
  // Active node count seen right after the SetUp frame step.
  u32 nodes_before = 0;
};

// ---- Storage seen through nodes and entities ---------------------------------------------------

TEST(RefHandles, PackIndexGenerationAndTypeId)
{
  // Each case gives a handle's parts and its packed value: index in the low 16 bits, generation in
  // the next 8, type id in the top 8. So {7, 3, node} packs to 0x01030007, which shows
  // TypeIds::node is 1.
  const struct
  {
    u16 index;
    u8 generation;
    u8 type_id;
    u32 value;
    bool valid;
  } cases[] = {
      {0, 0, 0, 0x00000000u, true},
      {7, 3, TypeIds::node, 0x01030007u, true},
      {0xFFFE, 253, 0xFF, 0xFFFDFFFEu, true},
      {0xFFFF, 0, TypeIds::node, 0x0100FFFFu, false},    // invalid index
      {12, 255, TypeIds::node, 0x01FF000Cu, false},      // invalid generation
      {12, Ref::dense_generation, 1, 0x01FE000Cu, true}, // dense form
  };
  for (const auto& c : cases)
  {
    // make packs the parts, and each accessor must return its part unchanged, including the dense
    // generation and the largest live index 0xFFFE.
    const Ref ref = Ref::make(c.index, c.generation, c.type_id);
    EXPECT_EQ(ref.value, c.value);
    EXPECT_EQ(ref.index(), c.index);
    EXPECT_EQ(ref.generation(), c.generation);
    EXPECT_EQ(ref.type_id(), c.type_id);
    // Across these cases a handle is invalid exactly when its index is 0xFFFF or its generation is
    // 255. The type id plays no part, as the valid all-zero case shows.
    EXPECT_EQ(ref.valid(), c.valid) << std::hex << c.value;
  }
  // The invalid handle is index 0xFFFF, generation 0xFF and type 0, and a default-constructed Ref
  // equals it.
  EXPECT_EQ(invalid_ref.value, 0x00FFFFFFu);
  EXPECT_EQ(Ref().value, 0x00FFFFFFu);
  EXPECT_FALSE(invalid_ref.valid());
}

TEST_F(NodeManagerTest, FreshManagersGrowOneTwoFourAndTakeSlotsInOrder)
{
  // The expected slots and capacities hold only for managers that have never held an object, so
  // the test skips as soon as the entity manager shows any use.
  if (EntityManager::get_num_active() != 0 || EntityManager::get_capacity() != 1)
    GTEST_SKIP() << "needs managers nobody has used yet (run this test on its own, as ctest does)";
  ASSERT_EQ(Nodes::get_capacity(), 1u);
  // Capacity doubles when a full storage takes one more object: 1 after the first entity, 2 after
  // the second, 4 after the third. The same holds for entities, for nodes and for the registry's
  // view of nodes.
  const u32 expected_capacity[] = {1, 2, 4};
  for (u16 i = 0; i < 3; ++i)
  {
    const Ref made = entity();
    const Ref its_node = EntityManager::get_node(made);
    // Slots are taken in order from 0, and a slot never used before starts at generation 0.
    EXPECT_EQ(made.index(), i);
    EXPECT_EQ(its_node.index(), i);
    EXPECT_EQ(its_node.generation(), 0);
    EXPECT_EQ(its_node.type_id(), TypeIds::node);
    EXPECT_EQ(made.type_id(), TypeIds::entity);
    EXPECT_EQ(EntityManager::get_capacity(), expected_capacity[i]);
    EXPECT_EQ(Nodes::get_capacity(), expected_capacity[i]);
    EXPECT_EQ(get_component_operations(Name("Node"))->get_capacity(), expected_capacity[i]);
  }
}

TEST_F(NodeManagerTest, DestroyingTheFirstOfThreeMovesTheLastIntoItsDensePlace)
{
  const Ref first = entity();
  const Ref second = entity();
  const Ref third = entity();
  const Ref third_node = EntityManager::get_node(third);
  Nodes::set_local_position(third_node, {3.0f, 4.0f, 5.0f});
  // first_position starts at the active count, a position no node can have, so the ASSERT_LT below
  // catches a first node that was never found.
  u32 first_position = Nodes::get_num_active();
  for (u32 p = 0; p < Nodes::get_num_active(); ++p)
    if (Nodes::get_node_at(p) == EntityManager::get_node(first))
      first_position = p;
  ASSERT_LT(first_position, Nodes::get_num_active());
  // The third node, made last, sits at the end of the dense array; it is the one the removal below
  // moves.
  ASSERT_EQ(Nodes::get_node_at(Nodes::get_num_active() - 1), third_node);

  // Removing from the dense array moves its last element into the gap. The third node keeps its
  // handle, and its local position, its entity link and the entity's link back to it all move with
  // it.
  EntityManager::destroy_entities(&first, 1);
  EXPECT_EQ(Nodes::get_node_at(first_position), third_node);
  EXPECT_TRUE(Nodes::is_live(third_node));
  EXPECT_EQ(Nodes::get_local_position(third_node), glm::vec3(3.0f, 4.0f, 5.0f));
  EXPECT_EQ(Nodes::get_entity(third_node), third);
  EXPECT_EQ(Nodes::get_component(third), third_node);
  EXPECT_TRUE(Nodes::is_live(EntityManager::get_node(second)));
  // A destroyed entity has no node, and the invalid handle that comes back is not live.
  EXPECT_FALSE(Nodes::is_live(Nodes::get_component(first)));
}

TEST_F(NodeManagerTest, SlotReusedTwoHundredFiftyFourTimesComesBackToItsGeneration)
{
  // A node without an entity is enough here. Each destroy frees the slot, and the next create
  // takes it again with the next generation.
  Ref made = Nodes::create(invalid_ref);
  const u16 slot = made.index();
  const u8 start = made.generation();
  for (int reuse = 1; reuse <= 254; ++reuse)
  {
    Nodes::destroy(made);
    made = Nodes::create(invalid_ref);
    ASSERT_EQ(made.index(), slot);
    ASSERT_LE(made.generation(), Ref::max_live_generation);
    // Generations step by one modulo 254, so they run from 0 to 253 and never reach 254, the dense
    // form, or 255, the invalid one. From start 0, the 254th reuse gives (0 + 254) % 254 = 0.
    ASSERT_EQ(made.generation(), (start + reuse) % 254);
  }
  EXPECT_EQ(made.generation(), start); // 0 on a slot that was never used before
  Nodes::destroy(made);
}

TEST_F(NodeManagerTest, GetComponentOfAnEntityWithoutANodeIsTheInvalidHandle)
{
  // The operations come from the registry by component name, the same table through which nodes
  // are reached by entity.
  const ComponentOperations* operations = get_component_operations(Name("Node"));
  ASSERT_NE(operations, nullptr);
  ASSERT_NE(operations->get_component, nullptr);
  const Ref alive = entity();
  const Ref gone = EntityManager::create_entity(Name("gone"));
  EntityManager::destroy_entities(&gone, 1);

  EXPECT_EQ(operations->get_component(alive), EntityManager::get_node(alive));
  // These are three entities without a node: one destroyed, the invalid handle, and index 60000,
  // where no entity was ever made. Each must give the invalid value.
  const Ref without[] = {gone, invalid_ref, Ref::make(60000, 0, TypeIds::entity)};
  for (Ref entity_ref : without)
    EXPECT_EQ(operations->get_component(entity_ref).value, 0x00FFFFFFu) << std::hex << entity_ref.value;
  EXPECT_EQ(operations->get_type_id(), TypeIds::node);
  EXPECT_EQ(get_component_type_name(TypeIds::node), Name("Node"));
}

TEST_F(NodeManagerTest, TheSixtyFiveThousandFiveHundredThirtySixthNodeIsRefusedWithAWarning)
{
  // room counts the node slots still free after whatever earlier tests left active; filling them
  // all brings the storage to max_objects_per_storage.
  const u32 room = max_objects_per_storage - Nodes::get_num_active();
  // Tens of thousands of handles are pushed, so the vector is reserved once; TearDown destroys
  // them all.
  loose_nodes.reserve(room);
  for (u32 i = 0; i < room; ++i)
    ASSERT_TRUE(loose_node().valid()) << "node " << i;
  Ref refused;
  // The refused create runs inside logged_during so its warning is captured. It returns the
  // invalid handle, and the count stays at the maximum.
  const auto lines = logged_during([&] { refused = Nodes::create(invalid_ref); });
  EXPECT_EQ(refused.value, 0x00FFFFFFu);
  EXPECT_TRUE(has_line(lines, "The Node manager is full (65535 objects)!"));
  EXPECT_EQ(Nodes::get_num_active(), max_objects_per_storage);
}

// ---- Hierarchy edits ---------------------------------------------------------------------------

TEST_F(NodeManagerTest, AttachAppendsTheChildLastAndLinksSiblingsBothWays)
{
  const Ref parent = node();
  const Ref a = node();
  const Ref b = node();
  const Ref c = node();
  // Roots are counted first, because a, b and c each start as a root and stop being one once
  // attached.
  const size_t roots_before = Nodes::get_roots().size();
  // attach appends, so after three calls a is the first child and each child links to its
  // neighbours.
  for (Ref child : {a, b, c})
    ASSERT_TRUE(Nodes::attach(child, parent));

  EXPECT_EQ(Nodes::get_first_child(parent), a);
  EXPECT_EQ(Nodes::get_next_sibling(a), b);
  EXPECT_EQ(Nodes::get_next_sibling(b), c); // the third child comes after the two others
  EXPECT_FALSE(Nodes::get_next_sibling(c).valid());
  EXPECT_EQ(Nodes::get_previous_sibling(c), b);
  EXPECT_EQ(Nodes::get_previous_sibling(b), a);
  EXPECT_FALSE(Nodes::get_previous_sibling(a).valid());
  for (Ref child : {a, b, c})
  {
    EXPECT_EQ(Nodes::get_parent(child), parent);
    // Depth counts ancestors: a root is 0 and its children are 1.
    EXPECT_EQ(Nodes::get_depth(child), 1u);
  }
  EXPECT_EQ(Nodes::get_roots().size(), roots_before - 3);
  // Removing the three children keeps the other roots in order, so parent, made before them, is
  // now last.
  EXPECT_EQ(Nodes::get_roots().back(), parent);
}

TEST_F(NodeManagerTest, RootsStayInTheOrderTheyBecameRoots)
{
  const Ref a = node();
  const Ref b = node();
  const Ref c = node();
  // b stops being a root when attached and becomes one again when detached. It goes to the end of
  // the roots after c, not back to its old place between a and c.
  ASSERT_TRUE(Nodes::attach(b, a));
  Nodes::detach(b);
  const Array<Ref>& roots = Nodes::get_roots();
  ASSERT_GE(roots.size(), 3u);
  EXPECT_EQ(roots[roots.size() - 3], a);
  EXPECT_EQ(roots[roots.size() - 2], c);
  EXPECT_EQ(roots[roots.size() - 1], b);
}

TEST_F(NodeManagerTest, AttachRefusesCyclesAndChangesNothing)
{
  const Ref top = node();
  const Ref middle = child_of(top);
  const Ref bottom = child_of(middle);
  const Ref sibling = child_of(top);
  // Each pair would put a node under itself or under a node below it, and every one must be
  // refused with the same warning.
  const struct
  {
    const char* what;
    Ref child;
    Ref parent;
  } cases[] = {
      {"itself", top, top},
      {"its child", top, middle},
      {"its grandchild", top, bottom},
      {"a descendant, from the middle", middle, bottom},
  };
  for (const auto& c : cases)
  {
    bool attached = true;
    // attached starts true, so a pass proves attach returned false.
    const auto lines = logged_during([&] { attached = Nodes::attach(c.child, c.parent); });
    EXPECT_FALSE(attached) << c.what;
    EXPECT_TRUE(has_line(lines, "Cannot attach a node under itself or one of its descendants!")) << c.what;
  }
  // After all four refusals the hierarchy is as it was built: top is still the last root, with
  // middle and then sibling under it.
  EXPECT_FALSE(Nodes::get_parent(top).valid());
  EXPECT_EQ(Nodes::get_roots().back(), top);
  EXPECT_EQ(Nodes::get_first_child(top), middle);
  EXPECT_EQ(Nodes::get_next_sibling(middle), sibling);
  EXPECT_EQ(Nodes::get_parent(bottom), middle);
  EXPECT_EQ(Nodes::get_depth(bottom), 2u);
}

TEST_F(NodeManagerTest, ReparentingMovesTheWholeSubtreeAndRepairsTheOldSiblings)
{
  const Ref old_parent = node();
  const Ref before = child_of(old_parent);
  const Ref moved = child_of(old_parent);
  const Ref after = child_of(old_parent);
  const Ref grandchild = child_of(moved);
  const Ref new_top = node();
  // new_parent sits two levels under new_top, so it has depth 2 and the moved node lands at depth
  // 3.
  const Ref new_parent = child_of(child_of(new_top));

  // Moving the middle child links before and after to each other, and moved becomes the only child
  // of new_parent, with no siblings.
  ASSERT_TRUE(Nodes::attach(moved, new_parent));
  EXPECT_EQ(Nodes::get_next_sibling(before), after);
  EXPECT_EQ(Nodes::get_previous_sibling(after), before);
  EXPECT_EQ(Nodes::get_first_child(old_parent), before);
  EXPECT_EQ(Nodes::get_parent(moved), new_parent);
  EXPECT_EQ(Nodes::get_first_child(new_parent), moved);
  EXPECT_FALSE(Nodes::get_previous_sibling(moved).valid());
  EXPECT_FALSE(Nodes::get_next_sibling(moved).valid());
  EXPECT_EQ(Nodes::get_depth(moved), 3u);
  EXPECT_EQ(Nodes::get_depth(grandchild), 4u); // the whole subtree follows

  // Moving the first child repairs the parent's first-child link.
  ASSERT_TRUE(Nodes::attach(before, new_top));
  EXPECT_EQ(Nodes::get_first_child(old_parent), after);
  EXPECT_FALSE(Nodes::get_previous_sibling(after).valid());
}

TEST_F(NodeManagerTest, InheritedDisabledBitFollowsTheSubtree)
{
  const Ref disabled_parent = node();
  // disabled is the node's own flag. A subtree under it gets the ancestor_disabled state instead,
  // so its own flags stay 0.
  Nodes::set_flags(disabled_parent, NodeManager::NodeFlags::disabled);
  const Ref subtree = node();
  const Ref leaf = child_of(subtree);
  // Before attaching, leaf's only ancestor is subtree, which is enabled.
  EXPECT_FALSE(Nodes::is_disabled(leaf));

  // Attaching under a disabled node marks the whole moved subtree, leaf included, not only its top
  // node.
  ASSERT_TRUE(Nodes::attach(subtree, disabled_parent));
  for (Ref n : {subtree, leaf})
  {
    EXPECT_TRUE(Nodes::is_disabled(n));
    EXPECT_TRUE(Nodes::get_state(n) & NodeManager::NodeState::ancestor_disabled);
    EXPECT_EQ(Nodes::get_flags(n), 0);
  }
  // Changing the parent's flags updates the inherited state of all its descendants at once,
  // without a frame step.
  Nodes::set_flags(disabled_parent, 0);
  EXPECT_FALSE(Nodes::is_disabled(leaf));
  Nodes::set_flags(disabled_parent, NodeManager::NodeFlags::disabled);
  EXPECT_TRUE(Nodes::is_disabled(leaf));
  // Detaching from the disabled parent clears the inherited state in the whole subtree and lowers
  // its depths by one.
  Nodes::detach(subtree);
  EXPECT_FALSE(Nodes::is_disabled(subtree));
  EXPECT_FALSE(Nodes::is_disabled(leaf));
  EXPECT_EQ(Nodes::get_depth(leaf), 1u);
}

TEST_F(NodeManagerTest, DetachKeepsTheWorldPlacement)
{
  const Ref parent = node();
  // The parent sits at z = 5, turned a quarter about y, with size 2. The child's local (1, 0, 0)
  // scales to (2, 0, 0), turns to (0, 0, -2) and moves to (0, 0, 3). The grandchild's local (0, 1,
  // 0) scales by 2 to (0, 2, 0), giving (0, 2, 3).
  Nodes::set_local_position(parent, {0.0f, 0.0f, 5.0f});
  Nodes::set_local_orientation(parent, quarter_turn_about_y);
  Nodes::set_local_size(parent, glm::vec3(2.0f));
  const Ref child = child_of(parent, {1.0f, 0.0f, 0.0f});
  const Ref grandchild = child_of(child, {0.0f, 1.0f, 0.0f});
  const Ref order[] = {parent, child, grandchild};
  // update_transforms computes nodes in the order given, so the parent is listed before its
  // descendants.
  Nodes::update_transforms(order, 3);
  const glm::vec3 world = Nodes::get_world_position(child);
  const glm::quat world_orientation = Nodes::get_world_orientation(child);
  Nodes::update();

  // Detach turns the child's world position, orientation and size into its new local values, so
  // its placement is unchanged. The position is compared exactly.
  Nodes::detach(child);
  EXPECT_EQ(Nodes::get_local_position(child), world);
  EXPECT_EQ(Nodes::get_local_size(child), glm::vec3(2.0f));
  expect_same_rotation(Nodes::get_local_orientation(child), world_orientation);
  // The Euler angles are updated with the orientation, so both forms give the same rotation.
  expect_same_rotation(glm::quat(Nodes::get_local_euler_angles(child)), world_orientation);
  EXPECT_FALSE(Nodes::get_parent(child).valid());
  EXPECT_EQ(Nodes::get_depth(child), 0u);
  // The grandchild stays under child, and its depth follows from 2 to 1.
  EXPECT_EQ(Nodes::get_depth(grandchild), 1u);
  EXPECT_FALSE(Nodes::get_first_child(parent).valid());
  EXPECT_EQ(Nodes::get_roots().back(), child);

  const Ref again[] = {child, grandchild};
  // Recomputing the detached child and then its grandchild gives the world positions worked out
  // above, so nothing moved.
  Nodes::update_transforms(again, 2);
  expect_near(Nodes::get_world_position(child), {0.0f, 0.0f, 3.0f});
  expect_near(Nodes::get_world_position(grandchild), {0.0f, 2.0f, 3.0f});
}

TEST_F(NodeManagerTest, DestroyTakesEveryDescendantOnceAndIgnoresStaleHandles)
{
  // The tree is parent, with children keep, doomed and last; doomed has a child, which has a child
  // of its own.
  const Ref parent = node();
  const Ref keep = child_of(parent);
  const Ref doomed = child_of(parent);
  const Ref doomed_child = child_of(doomed);
  const Ref doomed_grandchild = child_of(doomed_child);
  const Ref last = child_of(parent);
  const Ref doomed_entity = Nodes::get_entity(doomed_child);
  const u32 active = Nodes::get_num_active();

  // Destroying doomed removes it and both descendants, three nodes in all, and links keep and last
  // to each other.
  Nodes::destroy(doomed);
  EXPECT_EQ(Nodes::get_num_active(), active - 3);
  for (Ref n : {doomed, doomed_child, doomed_grandchild})
    EXPECT_FALSE(Nodes::is_live(n));
  EXPECT_EQ(Nodes::get_next_sibling(keep), last);
  EXPECT_EQ(Nodes::get_previous_sibling(last), keep);
  EXPECT_FALSE(EntityManager::get_node(doomed_entity).valid()); // no stale link left in the entity

  Nodes::destroy(doomed); // a stale handle changes nothing
  // doomed_grandchild is stale as well, since it was already taken with its ancestor.
  Nodes::destroy(doomed_grandchild);
  EXPECT_EQ(Nodes::get_num_active(), active - 3);
  EXPECT_TRUE(Nodes::is_live(parent) && Nodes::is_live(keep) && Nodes::is_live(last));
}

TEST_F(NodeManagerTest, DestroyEntitiesDestroysEachOnceAndSparesASlotReuser)
{
  const Ref parent = entity("parent");
  const Ref child = entity("child");
  const Ref grandchild = entity("grandchild");
  ASSERT_TRUE(Nodes::attach(EntityManager::get_node(child), EntityManager::get_node(parent)));
  ASSERT_TRUE(Nodes::attach(EntityManager::get_node(grandchild), EntityManager::get_node(child)));
  const Ref bystander = entity("bystander");
  // stale's entity and node go together, and reuser then takes the same slots. The stale handles
  // now differ from reuser's only in generation.
  const Ref stale = EntityManager::create_entity(Name("stale"));
  const Ref stale_node = EntityManager::get_node(stale);
  EntityManager::destroy_entities(&stale, 1);
  const Ref reuser = entity("reuser"); // takes the slots `stale` left
  ASSERT_EQ(reuser.index(), stale.index());
  ASSERT_EQ(EntityManager::get_node(reuser).index(), stale_node.index());
  const u32 entities_before = EntityManager::get_num_active();
  const u32 nodes_now = Nodes::get_num_active();

  // The list holds duplicates, a descendant before its ancestor, and a stale handle. The chain's
  // three entities and three nodes are destroyed once each, and the stale handle does not reach
  // reuser, which now owns that slot.
  const Ref doomed[] = {grandchild, parent, child, parent, stale, grandchild};
  EntityManager::destroy_entities(doomed, 6);
  EXPECT_EQ(EntityManager::get_num_active(), entities_before - 3);
  EXPECT_EQ(Nodes::get_num_active(), nodes_now - 3);
  for (Ref gone : {parent, child, grandchild})
    EXPECT_FALSE(EntityManager::is_live(gone));
  // Both the bystander and the reuser keep their entity, their node and the links both ways.
  for (Ref kept : {bystander, reuser})
  {
    EXPECT_TRUE(EntityManager::is_live(kept));
    EXPECT_TRUE(Nodes::is_live(EntityManager::get_node(kept)));
    EXPECT_EQ(Nodes::get_entity(EntityManager::get_node(kept)), kept);
  }
}

// ---- Transforms --------------------------------------------------------------------------------

TEST_F(NodeManagerTest, ARootsWorldValuesAreItsLocalOnes)
{
  const Ref root = node();
  // A root has no parent, so after update_transforms its world values equal its local ones.
  Nodes::set_local_position(root, {1.0f, 2.0f, 3.0f});
  Nodes::update_transforms(&root, 1);
  EXPECT_EQ(Nodes::get_world_position(root), glm::vec3(1.0f, 2.0f, 3.0f));
  // Column 3 of the world matrix holds the translation; with no turn or scale, the upper 3x3 is
  // the identity.
  EXPECT_EQ(Nodes::get_world_matrix(root)[3], glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
  EXPECT_EQ(glm::mat3(Nodes::get_world_matrix(root)), glm::mat3(1.0f));
  const Nodes::Bounds world_box = Nodes::get_world_bounds(root);
  EXPECT_EQ(world_box.min, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(world_box.max, glm::vec3(1.0f, 2.0f, 3.0f));
  // The local bounds are an empty box at the origin, so the world box shrinks to the node's
  // position and the bounding sphere has radius 0.
  EXPECT_EQ(Nodes::get_local_bounds(root).min, glm::vec3(0.0f));
  EXPECT_EQ(Nodes::get_local_bounds(root).max, glm::vec3(0.0f));
  EXPECT_EQ(Nodes::get_bounding_sphere(root).center, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(Nodes::get_bounding_sphere(root).radius, 0.0f);
}

TEST_F(NodeManagerTest, AChildUnderARotatedScaledParentMatchesHandComputedValues)
{
  const Ref parent = node();
  Nodes::set_local_position(parent, {0.0f, 0.0f, 5.0f});
  Nodes::set_local_orientation(parent, quarter_turn_about_y);
  Nodes::set_local_size(parent, glm::vec3(2.0f));
  const Ref child = child_of(parent, {1.0f, 0.0f, 0.0f});
  Nodes::set_local_size(child, {1.0f, 2.0f, 3.0f});
  const Ref order[] = {parent, child};
  // The child's local (1, 0, 0) times the parent's size 2 is (2, 0, 0). That turns a quarter about
  // y to (0, 0, -2), and the parent's (0, 0, 5) takes it to (0, 0, 3). World size is the
  // componentwise product 2 * (1, 2, 3) = (2, 4, 6).
  Nodes::update_transforms(order, 2);

  expect_near(Nodes::get_world_position(child), {0.0f, 0.0f, 3.0f});
  EXPECT_EQ(Nodes::get_world_size(child), glm::vec3(2.0f, 4.0f, 6.0f));
  expect_same_rotation(Nodes::get_world_orientation(child), quarter_turn_about_y);
  // Rotation columns x -> (0, 0, -1), y -> (0, 1, 0), z -> (1, 0, 0), scaled by (2, 4, 6).
  const glm::mat4 expected(glm::vec4(0, 0, -2, 0), glm::vec4(0, 4, 0, 0), glm::vec4(6, 0, 0, 0),
                           glm::vec4(0, 0, 3, 1));
  const glm::mat4& matrix = Nodes::get_world_matrix(child);
  for (int column = 0; column < 4; ++column)
    for (int row = 0; row < 4; ++row)
      EXPECT_NEAR(matrix[column][row], expected[column][row], 1e-5f) << column << "," << row;
  // The point (0.5, 0, 0) in the child's frame maps through column x times 0.5 to (0, 0, -1), plus
  // the translation (0, 0, 3), giving (0, 0, 2).
  const glm::vec3 point = glm::vec3(matrix * glm::vec4(0.5f, 0.0f, 0.0f, 1.0f));
  expect_near(point, {0.0f, 0.0f, 2.0f});
  // With empty local bounds, the sphere's center is the child's world position.
  expect_near(Nodes::get_bounding_sphere(child).center, {0.0f, 0.0f, 3.0f});
}

TEST_F(NodeManagerTest, MovedNodesArePlacedAnewByTheNextFrameStep)
{
  const Ref parent = node();
  const Ref child = child_of(parent, {1.0f, 0.0f, 0.0f});
  const Ref other = node();
  // update is the frame step that computes the nodes queued by setters and attach; here it places
  // the new child at (1, 0, 0) under a parent at the origin.
  Nodes::update();
  EXPECT_EQ(Nodes::get_world_position(child), glm::vec3(1.0f, 0.0f, 0.0f));

  // Moving the parent (and, separately, the child) queues both; each is computed once, parents first.
  Nodes::set_local_position(parent, {0.0f, 0.0f, 5.0f});
  Nodes::set_local_size(child, glm::vec3(2.0f));
  // Attaching other under child queues it too. Its world size becomes its local size 1 times the
  // child's new size 2.
  Nodes::attach(other, child);
  EXPECT_EQ(Nodes::get_world_position(child), glm::vec3(1.0f, 0.0f, 0.0f)) << "nothing moves before the step";
  // One step carries the parent's move to the child, (1, 0, 0) + (0, 0, 5) = (1, 0, 5), and other,
  // at local zero under the child, shares that position.
  Nodes::update();
  EXPECT_EQ(Nodes::get_world_position(parent), glm::vec3(0.0f, 0.0f, 5.0f));
  EXPECT_EQ(Nodes::get_world_position(child), glm::vec3(1.0f, 0.0f, 5.0f));
  EXPECT_EQ(Nodes::get_world_size(other), glm::vec3(2.0f));
  EXPECT_EQ(Nodes::get_world_position(other), glm::vec3(1.0f, 0.0f, 5.0f));

  // A queued node destroyed before the step is skipped.
  Nodes::set_local_position(other, {3.0f, 0.0f, 0.0f});
  // entities.back() is other's entity, the third one made. Destroying it removes other while it is
  // queued. Popping it keeps TearDown from destroying it again, and TearDown's count then shows
  // nothing was left behind.
  EntityManager::destroy_entities(&entities.back(), 1);
  entities.pop_back();
  Nodes::update();
}

TEST_F(NodeManagerTest, PreviousMatrixIsSeededOnceThenStoredBeforeRendering)
{
  const Ref root = node();
  Nodes::set_local_position(root, {4.0f, 0.0f, 0.0f});
  // On its first computation the previous matrix takes the world matrix, so a new node starts with
  // no difference between the two.
  Nodes::update_transforms(&root, 1);
  EXPECT_EQ(Nodes::get_previous_world_matrix(root), Nodes::get_world_matrix(root));

  Nodes::set_local_position(root, {5.0f, 0.0f, 0.0f});
  // Later computations leave the previous matrix alone: it holds x = 4 until
  // store_previous_world_matrices copies the current matrix over it.
  Nodes::update_transforms(&root, 1);
  EXPECT_EQ(Nodes::get_previous_world_matrix(root)[3], glm::vec4(4.0f, 0.0f, 0.0f, 1.0f));
  Nodes::store_previous_world_matrices();
  EXPECT_EQ(Nodes::get_previous_world_matrix(root)[3], glm::vec4(5.0f, 0.0f, 0.0f, 1.0f));
}

TEST_F(NodeManagerTest, EventsOnlyForWorldChangesOfAtLeastTwoToTheMinusTwentyThree)
{
  const Ref n = node();
  Nodes::set_local_position(n, {1.0f, 1.0f, 0.0f});
  Nodes::update_transforms(&n, 1);
  // The step after the first placement clears the events, so the cases start from an empty buffer.
  Nodes::update();
  ASSERT_TRUE(events_now().empty());

  // Near 0 these steps are exact: the changes are 2^-25, then 2^-21 - 2^-25.
  const float below = std::ldexp(1.0f, -25);
  const float above = std::ldexp(1.0f, -21);
  // The cases run in order on the same node, each from the state the one before left. z goes to
  // 2^-25, then to 2^-21, and then the size and the orientation change.
  const struct
  {
    const char* what;
    std::function<void()> change;
    bool event;
  } cases[] = {
      {"nothing changed", [] {}, false},
      {"position by 2^-25",
       [&] {
         Nodes::set_local_position(n, {1.0f, 1.0f, below});
       },
       false},
      {"position by more than 2^-23",
       [&] {
         Nodes::set_local_position(n, {1.0f, 1.0f, above});
       },
       true},
      {"size",
       [&] {
         Nodes::set_local_size(n, {1.0f, 3.0f, 1.0f});
       },
       true},
      {"orientation", [&] { Nodes::set_local_orientation(n, quarter_turn_about_y); }, true},
  };
  for (const auto& c : cases)
  {
    c.change();
    // Only update_transforms runs between the change and the count, so the events seen are the
    // ones it raised for this node.
    Nodes::update_transforms(&n, 1);
    const std::vector<Ref> events = events_now();
    EXPECT_EQ(events.size(), c.event ? 1u : 0u) << c.what;
    u32 count = 0;
    const Nodes::NodeEvent* raw = Nodes::get_events(&count);
    // A raised event carries this node, a 4-byte payload and the type the serial update uses.
    if (count == 1)
    {
      EXPECT_EQ(raw[0].type, 0x7AB08C4Bu);
      EXPECT_EQ(raw[0].payload_size, 4u);
      EXPECT_EQ(raw[0].node, n);
    }
    // The frame step clears the buffer, so each case counts only its own events.
    Nodes::update();
    EXPECT_TRUE(events_now().empty());
  }
}

TEST_F(NodeManagerTest, WorldSettersConvertThroughTheParentsWorldTransform)
{
  const Ref parent = node();
  // The parent has an uneven turn and size and is computed before the world setters run, since
  // they convert through its world transform.
  Nodes::set_local_position(parent, {3.0f, -1.0f, 2.0f});
  Nodes::set_local_orientation(parent, glm::angleAxis(0.7f, glm::normalize(glm::vec3(1.0f, 2.0f, 0.5f))));
  Nodes::set_local_size(parent, {2.0f, 0.5f, 4.0f});
  // The world setters below overwrite the child's local (9, 9, 9).
  const Ref child = child_of(parent, {9.0f, 9.0f, 9.0f});
  const Ref order[] = {parent, child};
  Nodes::update_transforms(order, 2);

  const glm::vec3 position(-1.0f, 4.0f, 0.25f);
  const glm::quat orientation = glm::angleAxis(1.2f, glm::normalize(glm::vec3(0.0f, 1.0f, 1.0f)));
  const glm::vec3 size(1.0f, 3.0f, 0.5f);
  Nodes::set_world_position(child, position);
  Nodes::set_world_orientation(child, orientation);
  Nodes::set_world_size(child, size);
  // Recomputing both nodes must give back the world values that were set. Position is allowed
  // 1e-4, because it went through the inverse of a turned, unevenly scaled transform and back.
  Nodes::update_transforms(order, 2);
  expect_near(Nodes::get_world_position(child), position, 1e-4f);
  expect_same_rotation(Nodes::get_world_orientation(child), orientation);
  expect_near(Nodes::get_world_size(child), size);

  // A root stores world values as local ones.
  Nodes::set_world_position(parent, position);
  Nodes::set_world_size(parent, size);
  EXPECT_EQ(Nodes::get_local_position(parent), position);
  EXPECT_EQ(Nodes::get_local_size(parent), size);
}

// Builds a random forest of entity nodes with random local transforms.
std::vector<Ref> random_forest(std::mt19937& random, u32 count, const std::function<Ref()>& make)
{
  // Values are drawn in [-1, 1] and then scaled. Positions lie within 4 of the parent, angles
  // within 3, 1.5 and 3 radians, and sizes between 0.5 and 1.5, so no size is zero.
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<Ref> made;
  for (u32 i = 0; i < count; ++i)
  {
    const Ref n = make();
    // After the first node, about seven in eight nodes attach under a random earlier node and the
    // rest stay roots. A parent is always made earlier, so attach never meets a cycle.
    if (!made.empty() && random() % 8 != 0)
    {
      EXPECT_TRUE(Nodes::attach(n, made[random() % made.size()]));
    }
    Nodes::set_local_position(n, {unit(random) * 4.0f, unit(random) * 4.0f, unit(random) * 4.0f});
    Nodes::set_local_euler_angles(n, {unit(random) * 3.0f, unit(random) * 1.5f, unit(random) * 3.0f});
    Nodes::set_local_size(
        n, {1.0f + 0.5f * unit(random), 1.0f + 0.5f * unit(random), 1.0f + 0.5f * unit(random)});
    made.push_back(n);
  }
  return made;
}

// Parents before children: a pre-order walk from every root.
std::vector<Ref> parents_first(const std::vector<Ref>& nodes)
{
  // Only roots start a walk and every other node is reached from its root, so each appears once;
  // the caller checks the order's size against the input.
  std::vector<Ref> order;
  for (Ref n : nodes)
  {
    if (Nodes::get_parent(n).valid())
      continue;
    std::vector<Ref> stack{n};
    while (!stack.empty())
    {
      const Ref top = stack.back();
      stack.pop_back();
      order.push_back(top);
      // A child is pushed only after its parent was added, so every parent precedes its children;
      // siblings come out last first.
      for (Ref c = Nodes::get_first_child(top); c.valid(); c = Nodes::get_next_sibling(c))
        stack.push_back(c);
    }
  }
  return order;
}

TEST_F(NodeManagerTest, JobifiedUpdateGivesExactlyTheSerialResultsOnARandomHierarchy)
{
  ScopedMainPool pool;
  // The seed is fixed, so the forest and the shuffle are the same on every run.
  std::mt19937 random(1234);
  const std::vector<Ref> nodes = random_forest(random, 600, [&] { return node(); });
  const std::vector<Ref> serial_order = parents_first(nodes);
  ASSERT_EQ(serial_order.size(), nodes.size());
  // The serial pass runs in parents-first order, followed by a frame step; its matrices are the
  // reference.
  Nodes::update_transforms(serial_order.data(), static_cast<u32>(serial_order.size()));
  Nodes::update();
  std::vector<glm::mat4> serial_matrices;
  for (Ref n : nodes)
    serial_matrices.push_back(Nodes::get_world_matrix(n));

  // Scramble the world values, so only a real recomputation brings them back.
  for (Ref n : nodes)
  {
    // World properties change only the stored world values, so every node's stored world differs
    // from the reference until it is recomputed.
    ASSERT_TRUE(Nodes::set_property(n, "WorldPosition", Variant::of(ValueTypes::vec3(), glm::vec3(-7.0f))));
    ASSERT_TRUE(Nodes::set_property(n, "WorldSize", Variant::of(ValueTypes::vec3(), glm::vec3(0.25f))));
  }
  std::vector<Ref> list = nodes;
  std::shuffle(list.begin(), list.end(), random);
  const std::vector<Ref> shuffled = list;
  // The jobified update accepts the list in any order and reorders it in place; shuffled keeps the
  // order from before.
  Nodes::update_transforms_jobified(list.data(), static_cast<u32>(list.size()));

  // The results must match the serial ones byte for byte, not just closely.
  for (size_t i = 0; i < nodes.size(); ++i)
    ASSERT_TRUE(same_bits(&Nodes::get_world_matrix(nodes[i]), &serial_matrices[i], sizeof(glm::mat4)))
        << "node " << i;

  // The list comes back sorted by depth, equal depths in their old order.
  for (size_t i = 1; i < list.size(); ++i)
    ASSERT_LE(Nodes::get_depth(list[i - 1]), Nodes::get_depth(list[i]));
  // Sorting the saved order stably by depth gives the expected list: depth 0 first, ties in
  // shuffled order.
  std::vector<Ref> stable = shuffled;
  std::stable_sort(stable.begin(), stable.end(),
                   [](Ref a, Ref b) { return Nodes::get_depth(a) < Nodes::get_depth(b); });
  EXPECT_EQ(list, stable);

  // Every node moved once, reported as a move by the jobified update.
  u32 count = 0;
  const Nodes::NodeEvent* events = Nodes::get_events(&count);
  // There is one event per node, since scrambling made every recomputed world differ from the
  // stored one. Each event has the jobified update's own type, not the serial one.
  ASSERT_EQ(count, nodes.size());
  std::unordered_set<Ref> reported;
  for (u32 i = 0; i < count; ++i)
  {
    EXPECT_EQ(events[i].type, 0x33F33F69u);
    reported.insert(events[i].node);
  }
  EXPECT_EQ(reported.size(), nodes.size());
}

TEST_F(NodeManagerTest, JobifiedUpdateComputesDepthZeroFirst)
{
  ScopedMainPool pool;
  const Ref top = node();
  const Ref middle = child_of(top, {1.0f, 0.0f, 0.0f});
  const Ref bottom = child_of(middle, {0.0f, 1.0f, 0.0f});
  Nodes::set_local_position(top, {0.0f, 0.0f, 10.0f});
  // The list is sorted by depth in place before computing, so top is placed before middle and
  // middle before bottom: (0, 0, 10) + (1, 0, 0) + (0, 1, 0) = (1, 1, 10).
  Ref list[] = {bottom, top, middle}; // depths 2, 0, 1
  Nodes::update_transforms_jobified(list, 3);
  EXPECT_EQ(list[0], top);
  EXPECT_EQ(list[1], middle);
  EXPECT_EQ(list[2], bottom);
  EXPECT_EQ(Nodes::get_world_position(bottom), glm::vec3(1.0f, 1.0f, 10.0f));
}

TEST_F(NodeManagerTest, JobifiedUpdateSortsDepthsBeyondOneByte)
{
  ScopedMainPool pool;
  std::vector<Ref> chain{node()};
  // A 300-node chain has depths 0 to 299, past 255, so the depth sort must handle more than one
  // byte.
  for (int i = 1; i < 300; ++i)
    chain.push_back(child_of(chain.back(), {1.0f, 0.0f, 0.0f}));
  EXPECT_EQ(Nodes::get_depth(chain.back()), 299u);
  std::vector<Ref> list = chain;
  std::shuffle(list.begin(), list.end(), std::mt19937(5));
  Nodes::update_transforms_jobified(list.data(), static_cast<u32>(list.size()));
  // Each depth occurs once, so the sorted list is the chain itself. The last node is 299 steps of
  // (1, 0, 0) from the origin.
  EXPECT_EQ(list, chain);
  EXPECT_EQ(Nodes::get_world_position(chain.back()), glm::vec3(299.0f, 0.0f, 0.0f));
}

TEST_F(NodeManagerTest, EventBufferGrowsPastItsFirstMebibyteWithoutLosingEvents)
{
  ScopedMainPool pool;
  constexpr u32 count = 45000; // two moves of each: more events than 1 MiB holds
  std::vector<Ref> list;
  for (u32 i = 0; i < count; ++i)
    list.push_back(loose_node());
  // Each pass moves every node, x going from 0 to 1 and then from 1 to 2, so each pass raises one
  // event per node. The buffer is not cleared between the passes.
  for (float x : {1.0f, 2.0f})
  {
    for (Ref n : list)
      Nodes::set_local_position(n, {x, 0.0f, 0.0f});
    Nodes::update_transforms_jobified(list.data(), count);
  }
  u32 events = 0;
  const Nodes::NodeEvent* records = Nodes::get_events(&events);
  ASSERT_EQ(events, 2 * count);
  // The 90000 events take more than 1 MiB, and all of them must still be there, each with its
  // 4-byte payload.
  EXPECT_GT(size_t(events) * sizeof(Nodes::NodeEvent), size_t(1) << 20);
  for (u32 i = 0; i < events; ++i)
    ASSERT_EQ(records[i].payload_size, 4u);
  // The frame step must report no lost events, and it empties the buffer.
  const auto lines = logged_during([] { Nodes::update(); });
  EXPECT_FALSE(has_line(lines, "were lost"));
  EXPECT_TRUE(events_now().empty());
}

// ---- Creation state ----------------------------------------------------------------------------

TEST_F(NodeManagerTest, OnlyNodesCreatedWhileTheGameRunsAndNoWorldLoadsAreSpawned)
{
  const Name previous = get_game_state();
  const struct
  {
    bool main_state;
    bool loading;
    bool spawned;
  } cases[] = {{false, false, false}, {true, true, false}, {true, false, true}, {false, true, false}};
  for (const auto& c : cases)
  {
    // push_game_state enters Main, and set_game_state(Name(), 0) afterwards must bring back the
    // earlier state, as checked below.
    if (c.main_state)
      push_game_state(Name("Main"), 0);
    // world loading is switched on only for the node made next and switched off again before the
    // next case.
    Nodes::set_world_loading(c.loading);
    EXPECT_EQ(Nodes::is_world_loading(), c.loading);
    const Ref n = node();
    EXPECT_EQ(Nodes::is_spawned(n), c.spawned) << c.main_state << c.loading;
    Nodes::set_world_loading(false);
    if (c.main_state)
      set_game_state(Name(), 0);
    EXPECT_EQ(get_game_state(), previous);
  }
}

// ---- Properties by name ------------------------------------------------------------------------

TEST_F(NodeManagerTest, PropertiesByNameCheckTheirTypes)
{
  const Ref n = node();
  const glm::vec3 position(1.0f, 2.0f, 3.0f);
  const struct
  {
    const char* what;
    const char* property;
    Variant value;
    bool accepted;
    const char* warning;
  } cases[] = {
      {"vec3 into Position", "Position", Variant::of(ValueTypes::vec3(), position), true, nullptr},
      {"vec4 into Position", "Position", Variant::of(ValueTypes::vec4(), glm::vec4(9.0f)), false,
       "Variant type mismatch. Expected 'vec3', got 'vec4'!"},
      {"unknown name", "Wobble", Variant::of(ValueTypes::vec3(), glm::vec3(9.0f)), false,
       "Failed to find property named 'Wobble'!"},
  };
  for (const auto& c : cases)
  {
    // accepted starts opposite the expected result, so a pass proves set_property returned that
    // value.
    bool accepted = !c.accepted;
    const auto lines = logged_during([&] { accepted = Nodes::set_property(n, c.property, c.value); });
    EXPECT_EQ(accepted, c.accepted) << c.what;
    if (c.warning)
    {
      EXPECT_TRUE(has_line(lines, c.warning)) << c.what;
    }
    // The cases run in order: the first sets the position, and each rejected one must leave it
    // unchanged.
    EXPECT_EQ(Nodes::get_local_position(n), position) << c.what;
  }
  const Variant read = Nodes::get_property(n, "Position");
  EXPECT_EQ(read.type, ValueTypes::vec3());
  EXPECT_EQ(read.as<glm::vec3>(), position);

  // Quaternions travel in the stored (w, x, y, z) order.
  const glm::quat turn = quarter_turn_about_y;
  ASSERT_TRUE(Nodes::set_property(n, "Orientation", Variant::of(ValueTypes::quat(), to_stored(turn))));
  EXPECT_EQ(Nodes::get_local_orientation(n), turn);
  // A quarter turn about y has only w and y non-zero, so comparing those two checks the field
  // order.
  const StoredQuat stored = Nodes::get_property(n, "Orientation").as<StoredQuat>();
  EXPECT_EQ(stored.w, turn.w);
  EXPECT_EQ(stored.y, turn.y);

  // A world property changes only the stored world value.
  ASSERT_TRUE(Nodes::set_property(n, "WorldPosition", Variant::of(ValueTypes::vec3(), glm::vec3(7.0f))));
  // The local position stays as it was; the next computation of the node replaces this world value
  // from the local one.
  EXPECT_EQ(Nodes::get_world_position(n), glm::vec3(7.0f));
  EXPECT_EQ(Nodes::get_local_position(n), position);
  // Each of these names resolves to a property with a valid type.
  for (const char* name : {"Size", "WorldOrientation", "WorldSize"})
    EXPECT_TRUE(Nodes::get_property(n, name).type.valid()) << name;
}

// ---- JSON form ---------------------------------------------------------------------------------

const ComponentSerializer& node_serializer()
{
  // The serializer is looked up by component name in the registry.
  const ComponentSerializer* serializer = get_component_serializer(Name("Node"));
  EXPECT_NE(serializer, nullptr);
  return *serializer;
}

std::vector<float> values_of(const JsonValue& properties, const char* member)
{
  std::vector<float> values;
  // The member must be an object with a "values" array. Each number is read as a double and
  // narrowed to float, which gives back any float that was written.
  for (const JsonValue& v : properties[member]["values"].GetArray())
    values.push_back(static_cast<float>(v.GetDouble()));
  return values;
}

TEST_F(NodeManagerTest, WritingANodeGivesEveryMemberAndAnIdentityQuaternionAsXYZW)
{
  const Ref n = node();
  Nodes::set_flags(n, NodeManager::NodeFlags::disabled);
  Nodes::set_local_position(n, {1.0f, 2.0f, 3.0f});
  Nodes::set_local_euler_angles(n, {0.1f, 0.2f, 0.3f});
  Nodes::set_local_size(n, {4.0f, 5.0f, 6.0f});
  Nodes::update_transforms(&n, 1);
  Nodes::set_uuid(n, 0x1234567890ABCDEFull);

  rapidjson::Document document;
  for (bool uuids : {true, false})
  {
    JsonValue properties(rapidjson::kObjectType);
    // The first field of SerializeOptions decides whether "uuid" is written; the second, set
    // below, decides whether "ownerType" is written.
    node_serializer().write(n, properties, document.GetAllocator(), SerializeOptions{uuids, false});
    EXPECT_EQ(properties.HasMember("uuid"), uuids);
    if (uuids)
    {
      EXPECT_EQ(properties["uuid"]["value"].GetUint64(), 0x1234567890ABCDEFull);
    }
    // The disabled flag is written as the value 1.
    EXPECT_EQ(properties["flags"]["value"].GetUint(), 1u);
    EXPECT_EQ(values_of(properties, "localPos"), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    // localOrient is written as the three Euler angles that were set, while worldOrient holds four
    // quaternion values.
    EXPECT_EQ(values_of(properties, "localOrient"), (std::vector<float>{0.1f, 0.2f, 0.3f}));
    EXPECT_EQ(values_of(properties, "localSize"), (std::vector<float>{4.0f, 5.0f, 6.0f}));
    EXPECT_EQ(values_of(properties, "worldPos"), (std::vector<float>{1.0f, 2.0f, 3.0f}));
    EXPECT_EQ(values_of(properties, "worldOrient").size(), 4u);
    EXPECT_EQ(values_of(properties, "worldSize"), (std::vector<float>{4.0f, 5.0f, 6.0f}));
    EXPECT_FALSE(properties.HasMember("ownerType"));
  }

  const Ref plain = node();
  Nodes::update_transforms(&plain, 1);
  JsonValue properties(rapidjson::kObjectType);
  node_serializer().write(plain, properties, document.GetAllocator(), SerializeOptions{false, true});
  // An unturned node writes the identity as x, y, z, w = (0, 0, 0, 1) with zero Euler angles, and
  // ownerType is the hash of the component name.
  EXPECT_EQ(values_of(properties, "worldOrient"), (std::vector<float>{0.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(values_of(properties, "localOrient"), (std::vector<float>{0.0f, 0.0f, 0.0f}));
  EXPECT_EQ(properties["ownerType"].GetUint(), Name("Node").hash);
}

TEST_F(NodeManagerTest, WrittenEulerAnglesAreRecomputedWhenTheQuaternionChangedBehindThem)
{
  const Ref n = node();
  Nodes::set_local_euler_angles(n, {0.5f, 0.0f, 0.0f});
  const glm::quat turn = glm::angleAxis(0.8f, glm::normalize(glm::vec3(0.3f, 1.0f, -0.2f)));
  // Setting the quaternion by property leaves the stored Euler angles as they were.
  ASSERT_TRUE(Nodes::set_property(n, "Orientation", Variant::of(ValueTypes::quat(), to_stored(turn))));
  EXPECT_EQ(Nodes::get_local_euler_angles(n), glm::vec3(0.5f, 0.0f, 0.0f)); // stale now

  rapidjson::Document document;
  JsonValue properties(rapidjson::kObjectType);
  // Writing recomputes the Euler angles from the quaternion, so the written angles describe turn.
  // They are compared as rotations, since one rotation has more than one set of Euler angles.
  node_serializer().write(n, properties, document.GetAllocator(), SerializeOptions{});
  const std::vector<float> angles = values_of(properties, "localOrient");
  ASSERT_EQ(angles.size(), 3u);
  expect_same_rotation(glm::quat(glm::vec3(angles[0], angles[1], angles[2])), turn);
}

TEST_F(NodeManagerTest, ANodeSurvivesAWriteAndReadRoundTrip)
{
  const Ref source = node();
  Nodes::set_flags(source, NodeManager::NodeFlags::disabled);
  // The values include 1e6 and uneven angles, so the round trip must keep every float exactly.
  Nodes::set_local_position(source, {-1.5f, 2.25f, 1e6f});
  Nodes::set_local_euler_angles(source, {0.3f, -1.1f, 2.9f});
  Nodes::set_local_size(source, {0.5f, 2.0f, 8.0f});
  Nodes::set_uuid(source, 0xFEEDFACE12345678ull);
  rapidjson::Document document;
  JsonValue properties(rapidjson::kObjectType);
  node_serializer().write(source, properties, document.GetAllocator(), SerializeOptions{true, false});

  const Ref target = node();
  // Reading with the same options restores flags, local values and uuid, and both orientation
  // forms must match the source exactly.
  node_serializer().read(target, properties, SerializeOptions{true, false});
  EXPECT_EQ(Nodes::get_flags(target), NodeManager::NodeFlags::disabled);
  EXPECT_EQ(Nodes::get_local_position(target), Nodes::get_local_position(source));
  EXPECT_EQ(Nodes::get_local_euler_angles(target), Nodes::get_local_euler_angles(source));
  const glm::quat a = Nodes::get_local_orientation(source);
  const glm::quat b = Nodes::get_local_orientation(target);
  EXPECT_TRUE(a.w == b.w && a.x == b.x && a.y == b.y && a.z == b.z);
  EXPECT_EQ(Nodes::get_local_size(target), Nodes::get_local_size(source));
  EXPECT_EQ(Nodes::get_uuid(target), 0xFEEDFACE12345678ull);
}

TEST_F(NodeManagerTest, ReadingLocalOrientTakesEulerAnglesOrAQuaternion)
{
  // Each read starts from a tilted node, so an orientation left unchanged fails the check.
  const glm::quat tilted = glm::angleAxis(1.0f, glm::normalize(glm::vec3(1.0f, -2.0f, 0.5f)));
  const float half = std::sqrt(0.5f);
  // Four values are a quaternion in x, y, z, w order and three are Euler angles in radians. For
  // example, (0, 0.7071, 0, 0.7071) is a quarter turn about y, which gives the angles (0, pi/2,
  // 0).
  const struct
  {
    const char* json;
    glm::quat expected;
    glm::vec3 angles; // the node's Euler angles afterwards
  } cases[] = {
      {R"({"localOrient": {"values": [0, 0, 0, 1]}})", glm::quat(1, 0, 0, 0), glm::vec3(0.0f)},
      {R"({"localOrient": {"values": [0, 0.7071067811865476, 0, 0.7071067811865476]}})",
       glm::quat(half, 0, half, 0), glm::vec3(0.0f, glm::radians(90.0f), 0.0f)},
      {R"({"localOrient": {"values": [0, 1.5707963267948966, 0]}})", glm::quat(half, 0, half, 0),
       glm::vec3(0.0f, 1.5707963267948966f, 0.0f)},
      {R"({"localOrient": {"values": [0.25, -0.5, 1.0]}})", glm::quat(glm::vec3(0.25f, -0.5f, 1.0f)),
       glm::vec3(0.25f, -0.5f, 1.0f)},
      {R"({"localOrient": {"values": [0.5, 0, 0, 0.5]}})", glm::quat(half, half, 0, 0),
       glm::vec3(glm::radians(90.0f), 0.0f, 0.0f)}, // a quaternion of length 1/sqrt(2) is normalised
  };
  for (const auto& c : cases)
  {
    rapidjson::Document document;
    ASSERT_FALSE(document.Parse(c.json).HasParseError()) << c.json;
    const Ref n = node();
    Nodes::set_local_orientation(n, tilted);
    node_serializer().read(n, document, SerializeOptions{});
    expect_same_rotation(Nodes::get_local_orientation(n), c.expected);
    // The angles are checked to 1e-3, because in the quaternion cases they are derived from the
    // quaternion.
    expect_near(Nodes::get_local_euler_angles(n), c.angles, 1e-3f);
  }
}

TEST_F(NodeManagerTest, ReadingIgnoresWorldValuesAndWarnsAboutMalformedMembers)
{
  // Every case must leave the new node at its defaults: world members are not read, and a
  // malformed member changes nothing. The first case is therefore silent.
  const struct
  {
    const char* json;
    const char* warning; // nullptr: read quietly
  } cases[] = {
      {R"({"worldPos": {"values": [5, 5, 5]}, "worldSize": {"values": [3, 3, 3]}})", nullptr},
      {R"({"localPos": {"values": [1, 2]}})", "Property 'localPos' needs \"values\" with 3 numbers"},
      {R"({"localPos": {"values": "up"}})", "Property 'localPos' needs \"values\" with 3 numbers"},
      {R"({"localPos": {"values": [1, "2", 3]}})", "Property 'localPos' holds a value of the wrong kind"},
      {R"({"localPos": [1, 2, 3]})", "Property 'localPos' needs \"values\" with 3 numbers"},
      {R"({"localSize": {"value": 2}})", "Property 'localSize' needs \"values\" with 3 numbers"},
      {R"({"flags": {"value": "on"}})", "Property 'flags' holds a value of the wrong kind"},
      {R"({"flags": {"value": -1}})", "Property 'flags' holds a value of the wrong kind"},
      {R"({"flags": {"value": 300}})", "Node flags 300 do not fit in a byte"},
      {R"({"flags": 1})", "Property 'flags' needs a \"value\""},
      {R"({"localOrient": {"values": [1, 2]}})", "needs 3 Euler angles or 4 quaternion values, not 2"},
      {R"({"localOrient": {"values": [1, 2, 3, 4, 5]}})",
       "needs 3 Euler angles or 4 quaternion values, not 5"},
      {R"({"localOrient": {"values": [0, 0, 0, 0]}})", "Property 'localOrient' is not a rotation"},
      {R"({"localOrient": {"values": [0, 0, true, 1]}})",
       "Property 'localOrient' holds a value of the wrong kind"},
      {R"({"localOrient": "sideways"})", "Property 'localOrient' needs \"values\" with 3 numbers"},
      {R"({"uuid": "abc"})", "A \"uuid\" is not a whole number"},
      {R"([1, 2, 3])", "Node properties are not a JSON object"},
  };
  for (const auto& c : cases)
  {
    rapidjson::Document document;
    // Each string is valid JSON; only its shape is wrong for a node.
    ASSERT_FALSE(document.Parse(c.json).HasParseError()) << c.json;
    const Ref n = node();
    // The uuid the new node was given is kept, so the read can be shown not to change it.
    const u64 uuid = Nodes::get_uuid(n);
    const auto lines = logged_during(
        [&] {
          // Reading with the first option set lets the read take "uuid", so the malformed uuid
          // case is examined.
          node_serializer().read(n, document, SerializeOptions{true, false});
        });
    // A case without a warning must log nothing at all.
    if (c.warning)
    {
      EXPECT_TRUE(has_line(lines, c.warning)) << c.json;
    }
    else
      EXPECT_TRUE(lines.empty()) << c.json;
    EXPECT_EQ(Nodes::get_flags(n), 0) << c.json;
    EXPECT_EQ(Nodes::get_local_position(n), glm::vec3(0.0f)) << c.json;
    EXPECT_EQ(Nodes::get_local_orientation(n), glm::quat(1, 0, 0, 0)) << c.json;
    EXPECT_EQ(Nodes::get_local_size(n), glm::vec3(1.0f)) << c.json;
    EXPECT_EQ(Nodes::get_world_position(n), glm::vec3(0.0f)) << c.json;
    EXPECT_EQ(Nodes::get_uuid(n), uuid) << c.json;
  }
}

TEST_F(NodeManagerTest, ResetRestoresLocalValuesAndKeepsTheHierarchy)
{
  const Ref parent = node();
  const Ref n = child_of(parent, {1.0f, 2.0f, 3.0f});
  const Ref leaf = child_of(n);
  Nodes::set_flags(n, NodeManager::NodeFlags::disabled);
  Nodes::set_local_size(n, glm::vec3(3.0f));
  Nodes::set_local_euler_angles(n, {1.0f, 0.0f, 0.0f});
  // reset is reached through the registry's operations for the Node component.
  get_component_operations(Name("Node"))->reset(n);
  EXPECT_EQ(Nodes::get_local_position(n), glm::vec3(0.0f));
  EXPECT_EQ(Nodes::get_local_size(n), glm::vec3(1.0f));
  EXPECT_EQ(Nodes::get_local_orientation(n), glm::quat(1, 0, 0, 0));
  EXPECT_EQ(Nodes::get_flags(n), 0);
  // Clearing n's disabled flag also clears leaf's inherited state, while the parent, the child
  // link and the depths stay.
  EXPECT_FALSE(Nodes::is_disabled(leaf));
  EXPECT_EQ(Nodes::get_parent(n), parent);
  EXPECT_EQ(Nodes::get_first_child(n), leaf);
  EXPECT_EQ(Nodes::get_depth(leaf), 2u);
}
} // namespace
} // namespace Lumbra::Core::Components
