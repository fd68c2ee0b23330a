// The `lumbra-soundgen` tool as a user runs it: it writes the sample's clips and single clips,
// and the engine's own clip reader decodes them (both the WAV and the Ogg Vorbis output).
#include "core/audio/sound_clip.h"
#include "tests/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace Lumbra::Test
{
namespace
{
using Core::Array;

// Same shape as the other tool runners: the status from std::system is decoded with WIFEXITED and
// WEXITSTATUS, and it gives -1 when the tool did not exit normally.
int run_soundgen(const std::string& arguments, const TempFolder& folder, std::string& output)
{
  const std::string output_file = folder.file("soundgen-output.txt");
  const std::string command = std::string("'") + LUMBRA_SOUNDGEN_EXECUTABLE + "' " + arguments +
                              " </dev/null >'" + output_file + "' 2>&1";
  const int status = std::system(command.c_str());
  output = read_file(output_file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One expected clip: the file name, which also goes to is_playable_clip, the frame count, whether
// the reader uses Vorbis decoding, and whether the clip must wrap without a jump.
struct ExpectedClip
{
  const char* file;
  u32 frames;
  bool vorbis;
  bool loop;
};

// Decodes `path` through the engine and checks what a player would hear: the length, two
// different sides, a level well under full scale and, for a loop, no jump where it wraps.
void expect_clip(const std::string& path, const ExpectedClip& expected)
{
  SCOPED_TRACE(expected.file);
  const std::string text = read_file(path);
  const Array<u8> bytes(text.begin(), text.end());
  // The file name is passed along with the bytes, so the check can take the extension into
  // account.
  ASSERT_TRUE(Core::Audio::is_playable_clip(bytes, expected.file));
  Core::Audio::ClipReader reader;
  Core::Audio::open_clip(reader, bytes);
  EXPECT_EQ(reader.vorbis != nullptr, expected.vorbis);
  ASSERT_EQ(reader.total_frames, expected.frames);
  // The buffer has room for one frame more than the clip. Asking for expected.frames + 1 frames
  // proves that reading stops at the clip's end: for example, 352801 requested and 352800
  // returned.
  Array<std::int16_t> samples(2 * size_t(expected.frames) + 2, 0);
  ASSERT_EQ(Core::Audio::read_clip_frames(reader, samples.data(), expected.frames + 1), expected.frames);

  int peak = 0;
  double energy = 0.0;
  double difference = 0.0; // of the side signal, left minus right
  for (u32 f = 0; f < expected.frames; ++f)
  {
    const double left = samples[2 * f];
    const double right = samples[2 * f + 1];
    peak = std::max({peak, std::abs(int(samples[2 * f])), std::abs(int(samples[2 * f + 1]))});
    energy += left * left + right * right;
    difference += (left - right) * (left - right);
  }
  // With 16-bit samples the peak must lie between 8191 (32767 / 4) and 24575 (32767 * 3 / 4).
  EXPECT_GT(peak, 32767 / 4) << "near silence";
  EXPECT_LT(peak, 32767 * 3 / 4) << "not well under full scale";
  // The energy of left minus right must be at least 1% of the total energy, so a clip that is
  // effectively mono fails.
  EXPECT_GT(difference, 0.01 * energy) << "the two sides are (almost) the same";
  if (!expected.loop)
    return;
  // Where the loop wraps, the step from the last frame to the first is one of the clip's ordinary
  // steps: no larger than 99 in 100 of the steps between neighbouring frames.
  for (u32 side = 0; side < 2; ++side)
  {
    Array<int> steps;
    for (u32 f = 0; f + 1 < expected.frames; ++f)
      steps.push_back(std::abs(samples[2 * (f + 1) + side] - samples[2 * f + side]));
    // nth_element moves the 99th-percentile step to index size * 99 / 100. For wind, 352800 frames
    // give 352799 steps, so the index is 349271.
    std::nth_element(steps.begin(), steps.begin() + steps.size() * 99 / 100, steps.end());
    // samples[side] is the first frame of that channel; the other index is the last frame.
    const int wrap = std::abs(samples[side] - samples[2 * (expected.frames - 1) + side]);
    EXPECT_LE(wrap, steps[steps.size() * 99 / 100]) << "side " << side;
  }
}

TEST(SoundgenTool, WritesTheSampleClipsTheEngineDecodesAndTheSameBytesEveryRun)
{
  TempFolder folder;
  std::string output;
  ASSERT_EQ(run_soundgen("'" + folder.file("first") + "'", folder, output), 0) << output;
  ASSERT_EQ(run_soundgen("'" + folder.file("second") + "'", folder, output), 0) << output;
  // The frame counts are seconds at 44100 frames per second: wind 8 s, birdsong 6 s, crackle 4 s,
  // chime 3 s and each impact 1.2 s.
  const ExpectedClip clips[] = {
      {"wind.ogg", 352800, true, true},    {"birdsong.ogg", 264600, true, true},
      {"crackle.ogg", 176400, true, true}, {"chime.wav", 132300, false, false},
      {"impact.wav", 52920, false, false}, {"impact_2.wav", 52920, false, false},
  };
  for (const ExpectedClip& clip : clips)
  {
    expect_clip(folder.file("first/") + clip.file, clip);
    // Two runs into separate folders must produce identical bytes, clip by clip.
    EXPECT_EQ(read_file(folder.file("first/") + clip.file), read_file(folder.file("second/") + clip.file))
        << clip.file << " differs between two runs";
  }
}

TEST(SoundgenTool, WritesSingleClipsInEitherFormatAndLength)
{
  TempFolder folder;
  // Without --format the format comes from the extension, as with wind.wav. --format overrides it
  // for extensions such as .clip and .sound. The counts follow --seconds at 44100 per second: 2
  // gives 88200 and 1.5 gives 66150. impact_2 without --seconds keeps its 52920 frames.
  const struct
  {
    std::string arguments;
    ExpectedClip clip;
  } cases[] = {
      {"--clip wind --seconds 2", {"wind.wav", 88200, false, true}},
      {"--clip crackle --format ogg --seconds 1.5", {"crackle.clip", 66150, true, true}},
      {"--clip chime --seconds 1", {"chime.ogg", 44100, true, false}},
      {"--clip impact_2 --format wav", {"impact.sound", 52920, false, false}},
  };
  for (const auto& c : cases)
  {
    std::string output;
    ASSERT_EQ(run_soundgen(c.arguments + " '" + folder.file(c.clip.file) + "'", folder, output), 0) << output;
    expect_clip(folder.file(c.clip.file), c.clip);
  }
}

TEST(SoundgenTool, BadArgumentsFailWithAMessage)
{
  TempFolder folder;
  // A plain file where a folder is needed makes the write under it fail with exit code 1.
  write_file(folder.file("plain-file"), "x");
  const struct
  {
    std::string arguments;
    int exit_code;
    const char* message;
  } cases[] = {
      {"", 2, "no output given"},
      {"--frobnicate", 2, "unknown option '--frobnicate'"},
      {"--clip thunder out.wav", 2, "unknown clip 'thunder'"},
      {"--clip wind", 2, "no output file given"},
      {"--clip wind out.mp3", 2, "neither .wav nor .ogg"},
      {"--clip wind --format flac out.wav", 2, "unknown format 'flac'"},
      {"--clip wind --seconds 0.1 out.wav", 2, "'--seconds 0.1' is not a length"},
      {"--clip wind --seconds long out.wav", 2, "'--seconds long' is not a length"},
      {"--clip wind out.wav --seconds", 2, "'--seconds' needs a value"},
      {"--clip wind one.wav two.wav", 2, "more than one output file"},
      {"--clip chime '" + folder.file("plain-file/chime.wav") + "'", 1, "could not write"},
  };
  // Relative outputs such as out.wav resolve inside the temp folder, so the final check can show
  // that no failed run wrote one.
  ScopedWorkingDirectory inside(folder.path());
  for (const auto& c : cases)
  {
    std::string output;
    EXPECT_EQ(run_soundgen(c.arguments, folder, output), c.exit_code) << c.arguments << "\n" << output;
    EXPECT_NE(output.find(c.message), std::string::npos) << c.arguments << "\n" << output;
  }
  EXPECT_FALSE(file_exists(folder.file("out.wav")));
}
} // namespace
} // namespace Lumbra::Test
