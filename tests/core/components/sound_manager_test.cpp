// Sound components with the real mixer: loading a component's resources plays and starts its
// effect, each frame the voice follows the node, releasing the resources or destroying the entity
// stops it, and an effect nobody defines leaves no voice.
#include "core/components/sound_manager.h"

#include "core/audio/mixer.h"
#include "core/audio/sound_effects.h"
#include "core/components/component_registry.h"
#include "core/components/entity_manager.h"
#include "core/components/node_manager.h"
#include "tests/core/audio/audio_test_clips.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <vector>

namespace Lumbra::Test
{
namespace
{
using Core::Name;
using Core::Ref;
namespace Audio = Core::Audio;
namespace Mixer = Core::Audio::Mixer;
namespace Entities = Core::Components::EntityManager;
namespace Nodes = Core::Components::NodeManager;
namespace Sounds = Core::Components::SoundManager;

// Each test gets a freshly started sound manager and mixer, and the "hum" effect is defined again
// from scratch.
class SoundManagerTest : public ::testing::Test
{
protected:
  // Entities that make_sound creates, so TearDown can destroy them. A test that destroys them
  // itself must clear this array.
  Core::Array<Ref> entities;

  void SetUp() override
  {
    // Entity and Node are set up only if no earlier test in the process registered them. Sounds
    // and the mixer are started every time and shut down in TearDown.
    if (!Core::get_component_operations(Name("Entity")))
      Entities::init();
    if (!Core::get_component_operations(Name("Node")))
      Nodes::init();
    Sounds::init();
    Audio::clear_sound_effects();
    Mixer::init();
    // Settings go back to defaults first, then headroom and soft clipping are turned off, so the
    // sample checks below see the voice's output without those stages.
    Mixer::settings() = Mixer::MixerSettings{};
    Mixer::settings().headroom = false;
    Mixer::settings().soft_clipping = false;
    Audio::SoundEffect effect;
    effect.name = Name("hum");
    effect.spatial = true;
    // A range of 1000 keeps the voice audible at the distance of 100 that the first test moves it
    // to.
    effect.dist_att_range = 1000.0f;
    effect.sampler_count = 1;
    effect.samplers[0].clip_count = 1;
    effect.samplers[0].clips[0] = wav_clip(100000, 16384, 16384);
    Audio::add_sound_effect(std::move(effect));
  }
  void TearDown() override
  {
    // Entities go before Sounds::shutdown, so their sound components are torn down while the sound
    // manager and mixer still run.
    Entities::destroy_entities(entities.data(), u32(entities.size()));
    Sounds::shutdown();
    Mixer::shutdown();
    // Defaults are restored so later tests in the process do not inherit the changed mixer
    // settings.
    Mixer::settings() = Mixer::MixerSettings{};
    Audio::clear_sound_effects();
  }

  // The node is placed and its transform updated before the sound component exists. Only the
  // effect name is set here; no voice starts until activate.
  Ref make_sound(const char* effect, const glm::vec3& position)
  {
    const Ref entity = Entities::create_entity(Name("sound entity"));
    entities.push_back(entity);
    const Ref node = Entities::get_node(entity);
    Nodes::set_local_position(node, position);
    Nodes::update_transforms(&node, 1);
    const Ref sound = Sounds::create(entity);
    Sounds::set_effect_name(sound, Name(effect));
    return sound;
  }

  static void activate(Ref sound)
  {
    // Calls the operations registered under "Sound", the same entry point the component registry
    // uses. Loading resources is what starts the voice.
    Core::get_component_operations(Name("Sound"))->load_resources(&sound, 1);
  }
  static void deactivate(Ref sound)
  {
    Core::get_component_operations(Name("Sound"))->release_resources(&sound, 1);
  }

  // Mixes a single block into a buffer of Mixer::block_samples floats. The tests read index 0 and
  // index 1 as the left and right sides.
  static std::vector<float> mix_one()
  {
    std::vector<float> master(Mixer::block_samples);
    Mixer::BlockStatistics statistics;
    Mixer::mix_block(master.data(), statistics);
    return master;
  }
};

TEST_F(SoundManagerTest, ActivationPlaysAndTheVoiceFollowsTheNode)
{
  const Ref sound = make_sound("hum", glm::vec3(0.0f));
  EXPECT_EQ(Sounds::get_voice(sound), Sounds::no_voice);
  activate(sound);
  const u64 voice = Sounds::get_voice(sound);
  ASSERT_NE(voice, Sounds::no_voice);
  // Positions reach the mixer only through this call, so it must run before mixing for the pan to
  // reflect the node.
  Sounds::update_voice_positions();
  std::vector<float> master = mix_one();
  EXPECT_EQ(Mixer::instance_state(voice), Mixer::playing);
  EXPECT_NEAR(master[0], master[1], 1e-6f); // at the listener: centred
  EXPECT_GT(master[0], 0.0f);

  // Far to the listener's right: only the right side plays.
  const Ref node = Entities::get_node(entities.back());
  Nodes::set_local_position(node, glm::vec3(100.0f, 0.0f, 0.0f));
  Nodes::update_transforms(&node, 1);
  Sounds::update_voice_positions();
  master = mix_one();
  EXPECT_EQ(master[0], 0.0f);
  EXPECT_GT(master[1], 0.0f);

  // Releasing resources clears the handle right away, but the voice leaves the mixer only as
  // blocks are mixed. Two blocks run before the count is checked.
  deactivate(sound);
  EXPECT_EQ(Sounds::get_voice(sound), Sounds::no_voice);
  mix_one();
  mix_one();
  EXPECT_EQ(Mixer::instance_count(), 0u);
}

TEST_F(SoundManagerTest, DestroyingTheEntityStopsTheVoice)
{
  const Ref sound = make_sound("hum", glm::vec3(0.0f));
  activate(sound);
  const u64 voice = Sounds::get_voice(sound);
  mix_one();
  ASSERT_EQ(Mixer::instance_count(), 1u);
  // The fixture's list is cleared after this call so TearDown does not destroy the same entities a
  // second time.
  Entities::destroy_entities(entities.data(), u32(entities.size()));
  entities.clear();
  mix_one();
  // One block after destruction the voice reports finished; only the block after that drops it
  // from the instance count.
  EXPECT_EQ(Mixer::instance_state(voice), Mixer::finished);
  mix_one();
  EXPECT_EQ(Mixer::instance_count(), 0u);
}

TEST_F(SoundManagerTest, UnknownOrEmptyEffectLeavesNoVoice)
{
  const Ref unknown = make_sound("never_defined", glm::vec3(0.0f));
  const Ref empty = make_sound("", glm::vec3(0.0f));
  activate(unknown);
  activate(empty);
  EXPECT_EQ(Sounds::get_voice(unknown), Sounds::no_voice);
  EXPECT_EQ(Sounds::get_voice(empty), Sounds::no_voice);
  // Updating positions and releasing resources must both cope with sounds that never got a voice.
  Sounds::update_voice_positions();
  deactivate(unknown);
  mix_one();
  EXPECT_EQ(Mixer::instance_count(), 0u);
}
} // namespace
} // namespace Lumbra::Test
