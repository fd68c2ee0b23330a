// The statistics lines as the overlay and the log show them, formatted from the live managers.
#include "editor/statistics.h"

#include "core/particles/particle_effects.h"
#include "core/particles/particle_system.h"
#include "tests/core/voxels/voxel_test_managers.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
namespace System = Lumbra::Core::Particles::ParticleSystem;
namespace Effects = Lumbra::Core::Particles::ParticleEffects;

// Takes the first line that starts with "(General)"; with none it returns the empty string, so the
// starts_with checks fail and print that empty line.
std::string general_line()
{
  for (const std::string& line : Editor::Statistics::format_lines())
    if (line.starts_with("(General)"))
      return line;
  return "";
}

TEST(Statistics, TheGeneralLineCountsLiveParticlesAndEmitters)
{
  Lumbra::Test::ScopedMainPool pool;
  Lumbra::Test::init_voxel_shape_dependencies();
  // Effects may already be set up by another test in the same process, so it is initialized at
  // most once; the particle system is set up here and shut down at the end.
  if (!Effects::is_initialized())
    Effects::init();
  System::init();
  EXPECT_TRUE(general_line().starts_with("(General) Active Particles: 0 | Active Emitters: 0 | "))
      << general_line();

  Effects::EffectDescription sparks;
  sparks.lifetime = 10.0f;
  const Ref effect = Effects::get_or_create(Name("statistics_sparks"), Name());
  Effects::set_description(effect, sparks);
  System::create_emitter(effect, glm::vec3(0.0f), 0.0f, false);
  System::create_emitter(effect, glm::vec3(1.0f), 0.0f, false);
  // Thirty fixed steps let both emitters spawn particles.
  for (int frame = 0; frame < 30; ++frame)
    System::update(System::step_length);
  // Built from the live particle count rather than a fixed number; only this prefix of the line is
  // checked.
  const std::string expected =
      "(General) Active Particles: " + std::to_string(System::get_num_active_particles()) +
      " | Active Emitters: 2 | ";
  // Two emitters after thirty steps must have made more than ninety particles, so the count above
  // is not trivially zero.
  EXPECT_GT(System::get_num_active_particles(), 90u);
  EXPECT_TRUE(general_line().starts_with(expected)) << general_line();
  System::shutdown();
}
} // namespace
