// A physics world per test: started in SetUp, shut down in TearDown, with small builders for the
// bodies most tests need (a static floor of many triangles and unit boxes).
#pragma once
#include "core/physics/physics_world.h"

#include <gtest/gtest.h>

#include <vector>

namespace Lumbra::Core::Test
{
class PhysicsTest : public ::testing::Test
{
protected:
  void SetUp() override { PhysicsWorld::init(); }
  void TearDown() override { PhysicsWorld::shutdown(); }

  // A static floor at y = 0 made of a grid of quads, so bodies cross the seams between triangles.
  static PhysicsBody make_floor(u32 user_data = 0x00FFFFFF, float half_size = 10.0f, u32 cells = 10)
  {
    std::vector<glm::vec3> vertices;
    std::vector<u32> indices;
    const float cell = 2.0f * half_size / static_cast<float>(cells);
    for (u32 z = 0; z <= cells; ++z)
      for (u32 x = 0; x <= cells; ++x)
        vertices.emplace_back(-half_size + cell * static_cast<float>(x), 0.0f,
                              -half_size + cell * static_cast<float>(z));
    for (u32 z = 0; z < cells; ++z)
      for (u32 x = 0; x < cells; ++x)
      {
        const u32 a = z * (cells + 1) + x;
        const u32 b = a + 1;
        const u32 c = a + cells + 1;
        const u32 d = c + 1;
        indices.insert(indices.end(), {a, c, b, b, c, d}); // counter-clockwise seen from above
      }
    const PhysicsBody floor =
        PhysicsWorld::create_static_body(glm::vec3(0.0f), glm::quat(1, 0, 0, 0), user_data);
    EXPECT_TRUE(PhysicsWorld::set_triangle_mesh(floor, vertices.data(), static_cast<u32>(vertices.size()),
                                                indices.data(), static_cast<u32>(indices.size())));
    PhysicsWorld::queue_body_for_adding(floor);
    return floor;
  }

  // A dynamic box of the given half size and density 1, queued for adding.
  static PhysicsBody make_box(const glm::vec3& position, u32 user_data = 0x00FFFFFF, float half = 0.5f,
                              bool queue = true)
  {
    const PhysicsBody box = PhysicsWorld::create_dynamic_body(position, glm::quat(1, 0, 0, 0), user_data);
    const PhysicsBox shape{glm::vec3(0.0f), glm::vec3(half)};
    EXPECT_TRUE(PhysicsWorld::set_box_compound(box, &shape, 1));
    PhysicsWorld::update_mass_and_inertia(box, 1.0f);
    if (queue)
      PhysicsWorld::queue_body_for_adding(box);
    return box;
  }

  // Frames as the engine runs them: collect the previous step, then start the next.
  static void run_frames(u32 frames, float dt = PhysicsWorld::step_length + 1e-5f)
  {
    for (u32 i = 0; i < frames; ++i)
    {
      PhysicsWorld::wait_for_results();
      PhysicsWorld::step(dt);
    }
    PhysicsWorld::wait_for_results();
  }

  static glm::vec3 position_of(PhysicsBody body)
  {
    glm::vec3 position;
    glm::quat rotation;
    PhysicsWorld::get_pose(body, position, rotation);
    return position;
  }
};
} // namespace Lumbra::Core::Test
