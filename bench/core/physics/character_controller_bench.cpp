// Character motion steps: 100 characters walking lanes of voxel stairs, ramps and walls, moved
// with the physics world's broad-phase sweeps against a naive baseline written here that sweeps
// each character against every voxel shape body in turn. Both run the same collide-and-slide from
// the same start in the same run; the figures are fixed steps of all 100 characters per second
// and their ratio.
#include "bench/bench_support.h"
#include "core/log.h"
#include "core/physics/character_motion.h"
#include "core/voxels/voxel_shape_physics.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
namespace Motion = CharacterMotion;

constexpr u32 lanes = 10;
constexpr u32 characters_per_lane = 10;
constexpr float lane_width = 6.0f;
constexpr float step_time = 0.016f;
constexpr u32 steps_per_walk = 300; // then a character starts its lane again
const glm::quat identity(1.0f, 0.0f, 0.0f, 0.0f);

struct Character
{
  glm::vec3 foot{0.0f};
  glm::vec3 start{0.0f};
  u8 flags = 0;
  u32 age = 0;
};

struct Scene
{
  std::vector<PhysicsBody> bodies;
  std::vector<Character> characters;
  Motion::Shape shape = Motion::make_shape(Motion::ShapeType::capsule, 1.0f, 0.25f, 0.1f, 0.2f, 45.0f);
} scene;

// One voxel stretched to `size`, a static body as the voxel shapes build theirs.
void add_block(const glm::vec3& centre, const glm::vec3& size, const glm::quat& rotation = identity)
{
  const Voxels::VoxelBox voxel{{0, 0, 0}, {0, 0, 0}, Voxels::FaceBits::all};
  Array<glm::vec3> vertices;
  Array<u32> indices;
  Voxels::VoxelShapePhysics::build_triangle_mesh(&voxel, 1, glm::vec3(0.0f), size, vertices, indices);
  const PhysicsBody body = Voxels::VoxelShapePhysics::create_body({}, centre, rotation, 0);
  PhysicsWorld::set_triangle_mesh(body, vertices.data(), static_cast<u32>(vertices.size()), indices.data(),
                                  static_cast<u32>(indices.size()));
  PhysicsWorld::queue_body_for_adding(body);
  scene.bodies.push_back(body);
}

// Each lane: four steps of 0.15, a gentle ramp, a ramp too steep to walk beside it, and a wall.
void build_world()
{
  add_block(glm::vec3(0.0f, -0.5f, 0.0f), glm::vec3(80.0f, 1.0f, 80.0f));
  for (u32 lane = 0; lane < lanes; ++lane)
  {
    const float z = lane_width * (static_cast<float>(lane) - 0.5f * lanes);
    for (u32 k = 1; k <= 4; ++k)
    {
      const float from = 2.0f + 0.5f * static_cast<float>(k - 1);
      const float height = 0.15f * static_cast<float>(k);
      add_block(glm::vec3(0.5f * (from + 5.0f), 0.5f * height, z), glm::vec3(5.0f - from, height, 4.0f));
    }
    for (const float degrees : {30.0f, 55.0f})
    {
      const glm::quat tilt = glm::angleAxis(glm::radians(degrees), glm::vec3(0.0f, 0.0f, 1.0f));
      const float side = degrees < 45.0f ? -1.0f : 1.5f;
      add_block(glm::vec3(7.0f, 0.0f, z + side) + tilt * glm::vec3(1.5f, -0.25f, 0.0f),
                glm::vec3(3.0f, 0.5f, 2.0f), tilt);
    }
    add_block(glm::vec3(12.25f, 1.5f, z), glm::vec3(0.5f, 3.0f, lane_width - 1.0f));
  }
  PhysicsWorld::step(0.0f);
  PhysicsWorld::wait_for_results();
}

void place_characters()
{
  scene.characters.clear();
  for (u32 lane = 0; lane < lanes; ++lane)
    for (u32 i = 0; i < characters_per_lane; ++i)
    {
      Character character;
      const float z =
          lane_width * (static_cast<float>(lane) - 0.5f * lanes) + 0.3f * (static_cast<float>(i % 5) - 2.0f);
      character.start = glm::vec3(-0.8f * static_cast<float>(i), 0.0f, z);
      character.foot = character.start;
      character.age = (i * steps_per_walk) / characters_per_lane; // resets spread over the steps
      scene.characters.push_back(character);
    }
}

// One fixed step of every character: walk along the lane with a slight drift, fall, start over.
u32 step_all(const Motion::Queries& queries)
{
  u32 grounded = 0;
  for (u32 i = 0; i < scene.characters.size(); ++i)
  {
    Character& character = scene.characters[i];
    if (++character.age >= steps_per_walk || character.foot.y < -5.0f)
    {
      character.foot = character.start;
      character.flags = 0;
      character.age = 0;
    }
    const float drift = 0.6f * std::sin(0.05f * static_cast<float>(character.age) + static_cast<float>(i));
    const glm::vec3 velocity(3.0f, -4.0f, drift);
    character.flags = Motion::move(scene.shape, queries, character.foot, velocity * step_time,
                                   (character.flags & Motion::CollisionFlags::below) != 0);
    grounded += (character.flags & Motion::CollisionFlags::below) != 0;
  }
  return grounded;
}

// The baseline's sweep: every body in turn, no broad phase, the closest hit kept.
bool sweep_every_body(const QueryShape& shape, const glm::vec3& centre, const glm::vec3& direction,
                      float distance, SceneQueryHit* hit, void*)
{
  SceneQueryHit closest;
  for (const PhysicsBody body : scene.bodies)
  {
    SceneQueryHit candidate;
    if (PhysicsWorld::sweep_approaching_body(shape, centre, identity, direction, distance, body,
                                             &candidate) &&
        candidate.distance < closest.distance)
      closest = candidate;
  }
  *hit = closest;
  return closest.hit;
}

Motion::Queries naive_queries()
{
  Motion::Queries queries = Motion::scene_queries(); // the rare penetration test stays the same
  queries.sweep = &sweep_every_body;
  return queries;
}

// One iteration is a whole walk of every character from its start, so both ways time the same
// steps over the same obstacles however many iterations each gets.
void run_steps(benchmark::State& state, const Motion::Queries& queries)
{
  u32 grounded = 0;
  for (auto _ : state)
  {
    state.PauseTiming();
    place_characters();
    state.ResumeTiming();
    for (u32 i = 0; i < steps_per_walk; ++i)
      grounded += step_all(queries);
  }
  benchmark::DoNotOptimize(grounded);
  state.SetItemsProcessed(state.iterations() * steps_per_walk);
}

void BM_BroadPhaseSweeps(benchmark::State& state)
{
  run_steps(state, Motion::scene_queries());
}

void BM_EveryBodySweeps(benchmark::State& state)
{
  run_steps(state, naive_queries());
}

BENCHMARK(BM_BroadPhaseSweeps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Bench::fastest);
BENCHMARK(BM_EveryBodySweeps)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->ComputeStatistics("min", Bench::fastest);

// Both ways must walk the characters alike, or the ratio compares different work.
void print_agreement()
{
  place_characters();
  std::vector<Character> broad;
  for (u32 i = 0; i < 200; ++i)
    step_all(Motion::scene_queries());
  broad = scene.characters;
  place_characters();
  for (u32 i = 0; i < 200; ++i)
    step_all(naive_queries());
  float largest = 0.0f;
  u32 agreeing = 0;
  for (size_t i = 0; i < broad.size(); ++i)
  {
    const float apart = glm::length(broad[i].foot - scene.characters[i].foot);
    largest = std::max(largest, apart);
    agreeing += apart < 1e-3f;
  }
  std::printf("  after 200 steps %u of %zu characters stand within 1 mm of each other in both runs (farthest "
              "apart: %.3f)\n",
              agreeing, broad.size(), largest);
}
} // namespace

int main(int argc, char** argv)
{
  // The engine log goes to a scratch documents folder, not the user's.
  const std::filesystem::path documents = std::filesystem::temp_directory_path() / "lumbra-character-bench";
  std::filesystem::create_directories(documents);
  setenv("XDG_DOCUMENTS_DIR", (documents.string() + "/").c_str(), 1);

  if (!Lumbra::Bench::initialize_with_repetitions(argc, argv))
    return 1;
  PhysicsWorld::init();
  build_world();
  Bench::FastestReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  // Milliseconds per walk to seconds per step.
  const double broad = reporter.time_of("BM_BroadPhaseSweeps") / 1e3 / steps_per_walk;
  const double naive = reporter.time_of("BM_EveryBodySweeps") / 1e3 / steps_per_walk;
  if (broad > 0.0 && naive > 0.0)
  {
    std::printf("\nCharacter steps, %zu characters over %zu voxel shape bodies (stairs, ramps, walls):\n",
                scene.characters.size(), scene.bodies.size());
    std::printf("  broad-phase sweeps    %10.1f steps/s\n", 1.0 / broad);
    std::printf("  every-body sweeps     %10.1f steps/s\n", 1.0 / naive);
    std::printf("  ratio %.1fx\n", naive / broad);
    print_agreement();
  }
  benchmark::Shutdown();
  PhysicsWorld::shutdown();
  Log::shutdown_log();
  std::error_code ignored;
  std::filesystem::remove_all(documents, ignored);
  return 0;
}
