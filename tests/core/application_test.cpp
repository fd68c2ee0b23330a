// The real `lumbra` executable, started as a user would: start-up log, frame loop, exit codes.
#include "core/json_file.h"
#include "tests/test_support.h"

#include <glm/glm.hpp>
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#include <stb/stb_image.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace Lumbra::Test
{
namespace
{
struct LumbraRun
{
  int exit_code;
  std::string output; // standard output and standard error
};

LumbraRun run_lumbra(const std::string& arguments, const TempFolder& documents)
{
  const std::string output_file = documents.file("output.txt");
  const std::string command = "XDG_DOCUMENTS_DIR='" + documents.path() + "' '" + LUMBRA_EXECUTABLE + "' " +
                              arguments + " </dev/null >'" + output_file + "' 2>&1";
  const int status = std::system(command.c_str());
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(output_file)};
}

// `lumbra` started in the background, its output in the documents folder; killed at the end.
class LumbraProcess
{
public:
  LumbraProcess(const std::vector<std::string>& arguments, const TempFolder& documents)
      : output_file(documents.file("output.txt"))
  {
    std::vector<std::string> strings{LUMBRA_EXECUTABLE};
    strings.insert(strings.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : strings)
      argv.push_back(text.data());
    argv.push_back(nullptr);

    std::string documents_variable = "XDG_DOCUMENTS_DIR=" + documents.path();
    std::vector<char*> envp{documents_variable.data()};
    for (char** variable = environ; *variable; ++variable)
    {
      if (std::strncmp(*variable, "XDG_DOCUMENTS_DIR=", 18) != 0)
        envp.push_back(*variable);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_file.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid, LUMBRA_EXECUTABLE, &actions, nullptr, argv.data(), envp.data()) != 0)
      pid = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~LumbraProcess()
  {
    if (running())
      kill(pid, SIGKILL);
    if (pid > 0)
      waitpid(pid, nullptr, 0);
  }
  LumbraProcess(const LumbraProcess&) = delete;
  LumbraProcess& operator=(const LumbraProcess&) = delete;

  bool running()
  {
    if (pid <= 0 || exited)
      return false;
    exited = waitpid(pid, nullptr, WNOHANG) == pid;
    return !exited;
  }
  std::string output() const { return read_file(output_file); }
  pid_t id() const { return pid; }

private:
  std::string output_file;
  pid_t pid = -1;
  bool exited = false;
};

// Standard output of a shell command, "" when it fails to start.
std::string shell_output(const std::string& command)
{
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r"))
  {
    char buffer[256];
    while (size_t read = std::fread(buffer, 1, sizeof(buffer), pipe))
      output.append(buffer, read);
    pclose(pipe);
  }
  return output;
}

// The X window id of a running engine (xdotool waits until it is mapped); "" when none came up.
std::string window_of(const LumbraProcess& lumbra)
{
  const std::string found = shell_output("timeout 300 xdotool search --sync --all --pid " +
                                         std::to_string(lumbra.id()) + " --name '^LUMBRA$'");
  return found.substr(0, found.find('\n'));
}

// Asks `done` every 100 ms until it holds (true) or `seconds` have passed (false).
template <typename Done> bool wait_for(Done done, double seconds)
{
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done())
  {
    if (std::chrono::steady_clock::now() > end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

// Keyboard focus and the pointer belong to one window of a display at a time: tests that type and
// click through xdotool hold this lock (one per display, across the test processes ctest runs side
// by side), so one test's keys never land in another test's window.
class DisplayInputLock
{
public:
  DisplayInputLock()
  {
    const char* display = std::getenv("DISPLAY");
    const std::string path = (std::filesystem::temp_directory_path() /
                              ("lumbra-input-" + std::string(display ? display : "none") + ".lock"))
                                 .string();
    descriptor = open(path.c_str(), O_CREAT | O_RDWR, 0666);
    if (descriptor >= 0)
      flock(descriptor, LOCK_EX);
  }
  ~DisplayInputLock()
  {
    if (descriptor >= 0)
      close(descriptor); // releases the lock
  }
  DisplayInputLock(const DisplayInputLock&) = delete;
  DisplayInputLock& operator=(const DisplayInputLock&) = delete;

private:
  int descriptor = -1;
};

// A copy of the sample running in a window of its own, for xdotool to type and click on (tests
// make sure of a display first).
struct SampleInWindow
{
  DisplayInputLock input_lock;
  TempFolder documents;
  TempFolder game;
  const std::filesystem::path copy = std::filesystem::path(game.path()) / "sample";
  const std::string log_file = documents.file("LUMBRA/application.log");
  std::optional<LumbraProcess> lumbra;
  std::string window;

  // Starts the copy with `arguments` (then "--data" and the copy), finds its window and waits
  // until the log shows `line`. Run it under ASSERT_NO_FATAL_FAILURE.
  void run(std::vector<std::string> arguments, const char* line = "Loading world from file")
  {
    ASSERT_EQ(std::system("command -v xdotool >/dev/null"), 0)
        << "xdotool is missing (scripts/test.sh installs it)";
    arguments.insert(arguments.end(), {"--data", copy.string()});
    lumbra.emplace(arguments, documents);
    window = window_of(*lumbra);
    ASSERT_FALSE(window.empty()) << lumbra->output();
    // Frames under AddressSanitizer on a software Vulkan driver take up to a few hundred ms, and
    // start-up compiles the shaders: the wait is generous.
    ASSERT_TRUE(wait_for([&] { return logged(line); }, 300.0)) << log();
  }
  std::string log() const { return read_file(log_file); }
  bool logged(const char* line) const { return log().find(line) != std::string::npos; }
};

// Replaces `from` by `to` in a file of a sample copy.
void replace_in_file(const std::filesystem::path& file, const std::string& from, const std::string& to)
{
  std::string text = read_file(file.string());
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos) << text;
  text.replace(at, from.size(), to);
  std::ofstream(file.string()) << text;
}

// A copy of the sample's data folder without the splash screen, so the first frames show the world.
// Copies for tests of input and saving also leave the traced lighting off: on the CPU driver it
// costs most of a frame, and those tests need many frames but no lighting.
enum class Lighting
{
  Traced,
  Plain
};
void copy_sample_without_splash(const std::filesystem::path& copy, Lighting lighting = Lighting::Plain)
{
  namespace fs = std::filesystem;
  fs::copy(LUMBRA_SAMPLE_DATA_DIR, copy, fs::copy_options::recursive);
  replace_in_file(copy / "app_metadata.json", "\"show_splash_screen\": true",
                  "\"show_splash_screen\": false");
  if (lighting == Lighting::Plain)
    replace_in_file(copy / "settings.json", "\"gi_enabled\": 1", "\"gi_enabled\": 0");
}

// The same without the sample plugin: the camera keeps the sample's opening view and flies, where
// the plugin would walk the player with a camera orbiting it, and no rocks fall.
void copy_sample_without_plugin(const std::filesystem::path& copy)
{
  copy_sample_without_splash(copy);
  std::ofstream((copy / "plugins.json").string()) << "[]\n";
}

// The names of the "Picked entity '...'..." lines, in order.
std::vector<std::string> picked_names(const std::string& log)
{
  const std::string prefix = "Picked entity '";
  std::vector<std::string> names;
  for (size_t at = log.find(prefix); at != std::string::npos; at = log.find(prefix, at + 1))
  {
    const size_t begin = at + prefix.size();
    names.push_back(log.substr(begin, log.find("'...", begin) - begin));
  }
  return names;
}

// Each line appears in the log after the one before it.
template <size_t N> void expect_in_order(const std::string& log, const char* const (&lines)[N])
{
  size_t position = 0;
  for (const char* line : lines)
  {
    const size_t found = log.find(line, position);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << log;
    position = found;
  }
}

TEST(Application, RunsThreeFramesAndLogsStartUp)
{
  TempFolder documents;
  const LumbraRun run =
      run_lumbra(std::string("--frames 3 --data '") + LUMBRA_SAMPLE_DATA_DIR + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const std::string log = read_file(documents.file("LUMBRA/application.log"));
  const char* expected_in_order[] = {
      "Executing compatibility checks...",
      "CPU Vendor: ",
      "CPU Brand : ",
      "Checking required CPU features...",
      "SSE2 [",
      "PRFCHW [",
      "Done!",
      "Loading settings from file 'settings.json'...",
      "Initializing version '0.1.0'...",
      "Loading data packages...",
      "Initializing input...",
      "Initializing String Localization System...",
      " Loaded language 'english' with 5 localization table entries...",
      " Loaded language 'german' with 5 localization table entries...",
      " Selected language 'english'...",
      "Initializing Physics World...",
      "Initializing managers...",
      "Initializing Entity Manager...",
      "Initializing Node Component Manager...",
      "Finished in ",
      "Load Resource Managers",
      "(Memory) Main: ",
      "Loading world from file 'worlds/sample.world.json'...",
      "(Rendering) Active Draw Calls: ",
      "(General) Active Particles: ",
      "(Memory) Main: ",
      "(Memory) ImGui Index Memory: ",
      "(GPU Memory) Device Local Memory (MB): ",
      "Shutting down...",
      "(Rendering) Active Draw Calls: ",
      "(Memory) Plugins: ",
  };
  expect_in_order(log, expected_in_order);
  // Standard output carries the same lines as the file.
  EXPECT_NE(run.output.find("Executing compatibility checks..."), std::string::npos);
  if (std::getenv("DISPLAY"))
  {
    EXPECT_EQ(log.find("Failed to create the window"), std::string::npos) << log;
  }
}

TEST(Application, WorldOptionChoosesTheWorld)
{
  TempFolder documents;
  const LumbraRun run = run_lumbra(
      std::string("--frames 1 --world no_such_world --data '") + LUMBRA_SAMPLE_DATA_DIR + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const std::string log = read_file(documents.file("LUMBRA/application.log"));
  EXPECT_NE(log.find("Loading world from file 'worlds/no_such_world.world.json'..."), std::string::npos)
      << log;
  EXPECT_EQ(log.find("worlds/sample.world.json"), std::string::npos) << log;
}

// A user starts their own game from a copy of the sample, anywhere on disk and without the shader
// cache an earlier run wrote: the engine's own shaders come from beside the executable.
TEST(Application, CopyOfTheSampleRendersAnywhere)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder game;
  const fs::path copy = fs::path(game.path()) / "my game";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy, Lighting::Traced));
  fs::remove_all(copy / "base/media/shaders");
  const std::string shot = documents.file("frame.png");
  const LumbraRun run =
      run_lumbra("--frames 20 --screenshot '" + shot + "' --data '" + copy.string() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  EXPECT_TRUE(fs::exists(copy / "base/media/shaders/shader_cache.json")) << run.output;

  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load(shot.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << run.output;
  // The sky, the terrain and the house: many distinct colours, where a blank frame has one.
  std::set<u32> colours;
  for (int i = 0; i < width * height; i += 7)
    colours.insert(u32(pixels[i * 3]) << 16 | u32(pixels[i * 3 + 1]) << 8 | pixels[i * 3 + 2]);
  stbi_image_free(pixels);
  EXPECT_GT(colours.size(), 100u);
}

// A user clicks into the running sample on a real X server (the clicks are synthesised with
// xdotool): the cursor is captured, so the engine picks at the centre of the view and names the
// entity there, for a quick click as for a press held over many frames.
TEST(Application, ClicksPickTheEntityAtTheCentreOfTheView)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr,
                             "no X display to synthesise the clicks on with xdotool");
  SampleInWindow sample;
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_plugin(sample.copy));
  // Far more frames than the test needs: a run the test fails to end still ends by itself.
  ASSERT_NO_FATAL_FAILURE(sample.run({"--frames", "20000"}));
  LumbraProcess& lumbra = *sample.lumbra;
  const std::string& window = sample.window;
  const std::string& log_file = sample.log_file;
  const std::string geometry = shell_output("xdotool getwindowgeometry --shell " + window);
  int width = 0, height = 0;
  for (const char* field : {"WIDTH=", "HEIGHT="})
  {
    const size_t at = geometry.find(field);
    ASSERT_NE(at, std::string::npos) << geometry;
    (field[0] == 'W' ? width : height) = std::atoi(geometry.c_str() + at + std::strlen(field));
  }
  // Other tests may open windows on the same display: ours goes on top right before each click.
  const std::string at_centre = "xdotool windowraise " + window + " mousemove --window " + window + " " +
                                std::to_string(width / 2) + " " + std::to_string(height / 2) + " ";
  const auto names = [&] { return picked_names(read_file(log_file)); };

  // A click before the first pick result has come back names nothing: click every few seconds
  // until one is named. Each click is long handled before the next, so none is left in flight.
  bool named = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(5);
       !named && lumbra.running() && std::chrono::steady_clock::now() < end;)
  {
    ASSERT_EQ(std::system((at_centre + "click 1").c_str()), 0);
    named = wait_for([&] { return !names().empty(); }, 3.0);
  }
  ASSERT_TRUE(named) << read_file(log_file) << lumbra.output();

  // A press held for a second: its release comes many frames after the press. Another test's
  // window may open over ours meanwhile and take the release, so a held press is tried again
  // until one is named.
  const size_t clicks = names().size();
  bool held_named = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !held_named && lumbra.running() && std::chrono::steady_clock::now() < end;)
  {
    ASSERT_EQ(std::system((at_centre + "mousedown 1 sleep 1 mouseup 1").c_str()), 0);
    held_named = wait_for([&] { return names().size() > clicks; }, 5.0);
  }
  ASSERT_TRUE(held_named) << read_file(log_file);

  for (const std::string& name : names())
    EXPECT_EQ(name, "mesh_crate_10");
}

// The entities of a world file by name.
std::map<std::string, const Core::JsonValue*> entities_by_name(const Core::JsonDocument& world)
{
  std::map<std::string, const Core::JsonValue*> entities;
  if (world.IsArray())
    for (const Core::JsonValue& entity : world.GetArray())
      entities[entity["name"].GetString()] = &entity;
  return entities;
}

Core::JsonDocument read_world(const std::string& path)
{
  Core::JsonDocument document;
  const std::string text = read_file(path);
  EXPECT_TRUE(Core::parse_json(text.data(), text.size(), document)) << path;
  return document;
}

// Numbers compared as the engine stores them (32-bit floats), everything else exactly.
bool same_value(const Core::JsonValue& a, const Core::JsonValue& b)
{
  if (a.IsNumber() && b.IsNumber())
    return static_cast<float>(a.GetDouble()) == static_cast<float>(b.GetDouble()) ||
           std::abs(a.GetDouble() - b.GetDouble()) < 1e-5;
  if (a.IsArray() && b.IsArray())
  {
    if (a.Size() != b.Size())
      return false;
    for (rapidjson::SizeType i = 0; i < a.Size(); ++i)
      if (!same_value(a[i], b[i]))
        return false;
    return true;
  }
  if (a.IsObject() && b.IsObject())
  {
    for (const auto& member : a.GetObject())
      if (!b.HasMember(member.name) || !same_value(member.value, b[member.name]))
        return false;
    return true;
  }
  return a == b;
}

TEST(Application, SaveWorldWritesEveryComponentBackAsLoaded)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no X display for the window");
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder game;
  const fs::path copy = fs::path(game.path()) / "sample";
  // Without the plugin, which sets the camera controller up to orbit the player it walks.
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_plugin(copy));
  const LumbraRun run =
      run_lumbra("--frames 2 --save-world resaved --data '" + copy.string() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;

  const Core::JsonDocument original = read_world((copy / "base/worlds/sample.world.json").string());
  const Core::JsonDocument saved = read_world((copy / "base/worlds/resaved.world.json").string());
  const auto saved_entities = entities_by_name(saved);
  ASSERT_FALSE(original.Empty());
  for (const Core::JsonValue& entity : original.GetArray())
  {
    const std::string name = entity["name"].GetString();
    if (name == "sample")
      continue; // the root takes the name it is saved under
    ASSERT_TRUE(saved_entities.count(name)) << name;
    const Core::JsonValue& saved_entity = *saved_entities.at(name);
    EXPECT_EQ(entity["uuid"], saved_entity["uuid"]) << name;
    // Dynamic shapes (voxel shape flag 4) fall as soon as the game runs, and so do characters:
    // their place is the simulation's, not the file's.
    bool simulated = false;
    for (const Core::JsonValue& entry : entity["propertyEntries"].GetArray())
      if ((std::string(entry["type"].GetString()) == "VoxelShape" &&
           entry["properties"].HasMember("voxelShapeFlags") &&
           (entry["properties"]["voxelShapeFlags"]["value"].GetUint() & 4u) != 0) ||
          std::string(entry["type"].GetString()) == "CharacterController")
        simulated = true;
    for (const Core::JsonValue& entry : entity["propertyEntries"].GetArray())
    {
      const std::string type = entry["type"].GetString();
      if (type == "Spinner")
        continue; // declared by the sample plugin, which this run leaves out
      const Core::JsonValue* match = nullptr;
      for (const Core::JsonValue& candidate : saved_entity["propertyEntries"].GetArray())
        if (type == candidate["type"].GetString())
          match = &candidate;
      ASSERT_NE(match, nullptr) << name << " lost its " << type;
      for (const auto& property : entry["properties"].GetObject())
      {
        const std::string member = property.name.GetString();
        // World values are recomputed on load; the camera's turn is its controller's to write.
        if (type == "Node" && (member.rfind("world", 0) == 0 || name == "main_camera" || simulated))
          continue;
        const Core::JsonValue& properties = (*match)["properties"];
        ASSERT_TRUE(properties.HasMember(property.name)) << name << " " << type << " " << member;
        EXPECT_TRUE(same_value(property.value, properties[property.name]))
            << name << " " << type << " " << member;
      }
    }
  }

  const LumbraRun refused =
      run_lumbra("--frames 1 --save-world ../outside --data '" + copy.string() + "'", documents);
  EXPECT_EQ(refused.exit_code, 1) << refused.output;
  EXPECT_NE(refused.output.find("could not be saved as '../outside'"), std::string::npos) << refused.output;
  EXPECT_FALSE(fs::exists(copy / "outside.world.json"));
}

TEST(Application, KeysAndMouseFlyTheCameraRig)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no X display to type on with xdotool");
  SampleInWindow sample;
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_plugin(sample.copy));
  // The run ends by itself and saves where the rig went; the keys and the mouse act meanwhile.
  ASSERT_NO_FATAL_FAILURE(sample.run({"--frames", "250", "--save-world", "flown"}));
  LumbraProcess& lumbra = *sample.lumbra;
  const std::string& window = sample.window;
  const std::filesystem::path& copy = sample.copy;
  std::this_thread::sleep_for(std::chrono::seconds(1));

  // W held while the mouse moves right: forward along the view, turning right.
  ASSERT_EQ(std::system(("xdotool windowraise " + window + " windowfocus --sync " + window +
                         " keydown --window " + window + " w")
                            .c_str()),
            0);
  for (int step = 0; step < 20; ++step)
  {
    std::system("xdotool mousemove_relative -- 15 0");
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
  std::system(("xdotool keyup --window " + window + " w").c_str());
  ASSERT_TRUE(wait_for([&] { return !lumbra.running(); }, 600.0)) << "the run did not end";

  const Core::JsonDocument saved = read_world((copy / "base/worlds/flown.world.json").string());
  const auto entities = entities_by_name(saved);
  ASSERT_TRUE(entities.count("camera_rig") && entities.count("main_camera")) << lumbra.output();
  const auto values = [](const Core::JsonValue& entity, const char* member)
  {
    const Core::JsonValue& array = entity["propertyEntries"][0]["properties"][member]["values"];
    return std::vector<double>{array[0].GetDouble(), array[1].GetDouble(), array[2].GetDouble()};
  };
  const std::vector<double> rig = values(*entities.at("camera_rig"), "localPos");
  const std::vector<double> camera = values(*entities.at("main_camera"), "localPos");
  const std::vector<double> turn = values(*entities.at("main_camera"), "localOrient");
  // The rig started at (0, 30, 56) looking down towards the origin.
  EXPECT_LT(rig[2], 54.0) << "W flies forward";
  EXPECT_LT(rig[1], 30.0) << "forward follows the view down";
  EXPECT_NEAR(camera[0], rig[0], 1e-3) << "the camera rides on the rig";
  EXPECT_NEAR(camera[2], rig[2], 1e-3);
  EXPECT_LT(turn[1], -0.05) << "moving the mouse right turns right";
}

// The sample plugin walks the player while W is held, then F hands the camera to the flying rig.
TEST(Application, KeysWalkThePlayerAndSwitchToFlying)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no X display to type on with xdotool");
  SampleInWindow sample;
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(sample.copy));
  // The first rock drops after three seconds of play: by then the game ticks the plugin.
  ASSERT_NO_FATAL_FAILURE(sample.run({"--frames", "20000"}, "Sample plugin dropped rock 1"));
  LumbraProcess& lumbra = *sample.lumbra;
  const std::string& window = sample.window;
  const std::string& log_file = sample.log_file;
  EXPECT_NE(read_file(log_file).find("Sample plugin: walking the player"), std::string::npos);
  const std::string keys = "xdotool windowraise " + window + " windowfocus --sync " + window + " ";
  ASSERT_EQ(std::system(
                (keys + "keydown --window " + window + " w sleep 3 keyup --window " + window + " w").c_str()),
            0);
  // A tap that another window may swallow: tapped again until the plugin says it flies.
  bool flying = false;
  for (int tries = 0; tries < 10 && !flying && lumbra.running(); ++tries)
  {
    std::system((keys + "key --window " + window + " f").c_str());
    flying = wait_for(
        [&] { return read_file(log_file).find("Sample plugin: flying the camera") != std::string::npos; },
        5.0);
  }
  EXPECT_TRUE(flying) << read_file(log_file);
  std::system((keys + "key --window " + window + " Escape").c_str());
  ASSERT_TRUE(wait_for([&] { return !lumbra.running(); }, 120.0));
  const std::string log = read_file(log_file);
  const std::string walked = "Sample plugin: the player walked to (";
  const size_t at = log.rfind(walked);
  ASSERT_NE(at, std::string::npos) << log;
  float x = 0.0f, y = 0.0f, z = 0.0f;
  ASSERT_EQ(std::sscanf(log.c_str() + at + walked.size(), "%f, %f, %f", &x, &y, &z), 3) << log;
  // The player started at (24, 13, -14) with the view looking along -Z, one unit above the plinth
  // whose top is at 12.
  EXPECT_LT(z, -15.0f) << "W walks along the view";
  EXPECT_NEAR(y, 12.0f, 0.25f) << "on the plinth, not through it";
}

// What the sample shows after a short run: the player fell onto the plinth and stands there, and
// the chain hangs from the beam by its joints, each link where the one above ends.
TEST(Application, TheSampleStandsThePlayerHangsTheChainAndTurnsItsSpinners)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no X display for the window");
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder game;
  const fs::path copy = fs::path(game.path()) / "sample";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  const LumbraRun run =
      run_lumbra("--frames 120 --save-world played --data '" + copy.string() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  const Core::JsonDocument saved = read_world((copy / "base/worlds/played.world.json").string());
  const auto entities = entities_by_name(saved);
  const auto position = [&](const char* name)
  {
    EXPECT_TRUE(entities.count(name)) << name;
    if (!entities.count(name))
      return glm::vec3(0.0f);
    const Core::JsonValue& array =
        (*entities.at(name))["propertyEntries"][0]["properties"]["worldPos"]["values"];
    return glm::vec3(array[0].GetFloat(), array[1].GetFloat(), array[2].GetFloat());
  };
  const glm::vec3 player = position("player");
  EXPECT_NEAR(player.y, 12.0f, 0.1f) << "the player's feet on the plinth";
  EXPECT_NEAR(player.x, 24.0f, 0.1f) << "nothing walked it";
  EXPECT_NEAR(player.z, -14.0f, 0.1f);
  // Link tops: the first hangs from the beam's underside at (27, 18.5, -30), 0.6 apart.
  glm::vec3 above(27.0f, 18.5f, -30.0f);
  for (int link = 1; link <= 4; ++link)
  {
    const std::string name = "chain_link_" + std::to_string(link);
    const glm::vec3 top = position(name.c_str());
    // The joints sit between the two voxels they hold, a little off the links' axes.
    if (link == 1)
      EXPECT_LT(glm::distance(top, above), 0.35f) << name;
    else
      EXPECT_NEAR(glm::distance(top, above), 0.6f, 0.15f) << name;
    EXPECT_LT(top.y, above.y + 0.05f) << name << " hangs below the one above";
    above = top;
  }
  EXPECT_GT(above.y - 0.6f, 15.0f) << "the lowest link stays 3 units above the plinth";

  // The spinners turn only through the sample plugin's script and keep their "Spinner"
  // components, with each property's type, through a save and a load.
  const auto component = [](const Core::JsonValue* entity, const char* type) -> const Core::JsonValue*
  {
    if (!entity)
      return nullptr;
    for (const Core::JsonValue& entry : (*entity)["propertyEntries"].GetArray())
      if (std::string(entry["type"].GetString()) == type)
        return &entry["properties"];
    return nullptr;
  };
  const struct
  {
    const char* name;
    float speed;
    glm::vec3 axis;
  } spinners[] = {{"spinner_turntable", 45.0f, {0.0f, 1.0f, 0.0f}},
                  {"spinner_tumbler", 90.0f, {1.0f, 1.0f, 0.0f}}};
  for (const auto& spinner : spinners)
  {
    ASSERT_TRUE(entities.count(spinner.name)) << spinner.name;
    const Core::JsonValue& turned =
        (*entities.at(spinner.name))["propertyEntries"][0]["properties"]["worldOrient"]["values"];
    EXPECT_LT(std::fabs(turned[3].GetFloat()), std::cos(glm::radians(10.0f) / 2.0f))
        << spinner.name << " turned more than 10 degrees";
    EXPECT_NE(
        run.output.find(std::string("Sample plugin: the 'Spinner' script runs on '") + spinner.name + "'."),
        std::string::npos)
        << run.output;
  }

  const LumbraRun again =
      run_lumbra("--frames 1 --world played --save-world replayed --data '" + copy.string() + "'", documents);
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(again.output.find("Unknown component type"), std::string::npos) << again.output;
  const Core::JsonDocument replayed = read_world((copy / "base/worlds/replayed.world.json").string());
  const auto reloaded = entities_by_name(replayed);
  for (const auto& spinner : spinners)
  {
    const Core::JsonValue* properties =
        component(reloaded.count(spinner.name) ? reloaded.at(spinner.name) : nullptr, "Spinner");
    ASSERT_NE(properties, nullptr) << spinner.name;
    EXPECT_STREQ((*properties)["speed"]["type"].GetString(), "float");
    EXPECT_EQ((*properties)["speed"]["value"].GetFloat(), spinner.speed) << spinner.name;
    EXPECT_STREQ((*properties)["axis"]["type"].GetString(), "vec3");
    const Core::JsonValue& axis = (*properties)["axis"]["values"];
    EXPECT_EQ(glm::vec3(axis[0].GetFloat(), axis[1].GetFloat(), axis[2].GetFloat()), spinner.axis)
        << spinner.name;
    const Core::JsonValue* script = component(reloaded.at(spinner.name), "Script");
    ASSERT_NE(script, nullptr) << spinner.name;
    EXPECT_STREQ((*script)["scriptName"]["value"].GetString(), "Spinner");
  }
}

// `--editor` starts in the editor without the splash: the window shows its menu bar and panels over
// the world, and the interface's settings file keeps the panels under their identifiers.
TEST(Application, EditorStartsWithItsPanelsOverTheWorld)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder game;
  const fs::path copy = fs::path(game.path()) / "sample";
  fs::copy(LUMBRA_SAMPLE_DATA_DIR, copy, fs::copy_options::recursive);
  ASSERT_NO_FATAL_FAILURE(replace_in_file(copy / "settings.json", "\"gi_enabled\": 1", "\"gi_enabled\": 0"));
  const std::string window = documents.file("window.png");
  const std::string frame = documents.file("frame.png");
  const LumbraRun run = run_lumbra("--editor --frames 5 --window-screenshot '" + window + "' --screenshot '" +
                                       frame + "' --data '" + copy.string() + "'",
                                   documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;

  const std::string settings = read_file(documents.file("LUMBRA/editor/imgui.ini"));
  for (const char* id : {"###editing_toolbar", "###prefab_browser", "###frame_time_overlay",
                         "###statistics_overlay", "###world_inspector", "###entity_inspector"})
    EXPECT_NE(settings.find(id), std::string::npos) << id << "\n" << settings;

  // The top row: the editor's dark menu bar in the window, the world (no splash: not black) in the
  // lit frame below the interface.
  int width = 0, height = 0, channels = 0;
  stbi_uc* shown = stbi_load(window.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(shown, nullptr) << run.output;
  int frame_width = 0, frame_height = 0;
  stbi_uc* lit = stbi_load(frame.c_str(), &frame_width, &frame_height, &channels, 3);
  ASSERT_NE(lit, nullptr) << run.output;
  const int at = (4 * width + width / 2) * 3;
  const int lit_at = (4 * frame_width + frame_width / 2) * 3;
  EXPECT_LT(shown[at] + shown[at + 1] + shown[at + 2], 3 * 80);
  EXPECT_GT(lit[lit_at] + lit[lit_at + 1] + lit[lit_at + 2], 3 * 120);
  stbi_image_free(shown);
  stbi_image_free(lit);
}

// `--select NAME` starts the editor with that entity selected; a name nobody has is a warning, and
// the editor starts anyway.
TEST(Application, EditorSelectsTheNamedEntity)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder game;
  const fs::path copy = fs::path(game.path()) / "sample";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  const std::string window = documents.file("window.png");
  const LumbraRun run = run_lumbra("--editor --select spinner_turntable --frames 3 --window-screenshot '" +
                                       window + "' --data '" + copy.string() + "'",
                                   documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("Selected the entity 'spinner_turntable'."), std::string::npos) << run.output;
  EXPECT_TRUE(fs::exists(window));

  const LumbraRun missing =
      run_lumbra("--editor --select nobody --frames 1 --data '" + copy.string() + "'", documents);
  ASSERT_EQ(missing.exit_code, 0) << missing.output;
  EXPECT_NE(missing.output.find("There is no entity named 'nobody' to select."), std::string::npos)
      << missing.output;
}

// A person drags two of the selected entity's values in the entity inspector and presses Ctrl+Z
// (xdotool): the world saved at the end keeps the first edit and not the undone second one.
TEST(Application, AValueEditedInTheEntityInspectorChangesTheWorldAndUndoes)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no X display to drag on with xdotool");
  SampleInWindow sample;
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(sample.copy));
  ASSERT_NO_FATAL_FAILURE(sample.run(
      {"--editor", "--select", "spinner_turntable", "--frames", "20000", "--save-world", "edited"}));
  LumbraProcess& lumbra = *sample.lumbra;
  const std::string& window = sample.window;
  // The editor writes its layout a few seconds after its panels first show.
  const std::string settings = sample.documents.file("LUMBRA/editor/imgui.ini");
  ASSERT_TRUE(
      wait_for([&] { return read_file(settings).find("###entity_inspector") != std::string::npos; }, 300.0))
      << sample.log();

  // In the fixed layout the entity inspector's first row, the node's position, has its x and y
  // fields at (1065, 136) and (1138, 136): each is dragged 40 pixels to the right. Every step waits a
  // second, longer than a frame takes under the sanitizers while other tests run: the pointer rests
  // on the field before the button goes down, and press, moves and release land in frames of
  // their own.
  for (const int x : {1065, 1138})
  {
    const std::string at = std::to_string(x) + " 136";
    const std::string to = std::to_string(x + 20) + " 136";
    const std::string end = std::to_string(x + 40) + " 136";
    ASSERT_EQ(std::system(("xdotool windowraise " + window + " mousemove --window " + window + " " + at +
                           " sleep 1 mousedown 1 sleep 1 mousemove --window " + window + " " + to +
                           " sleep 1 mousemove --window " + window + " " + end + " sleep 1 mouseup 1")
                              .c_str()),
              0);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  // Each key change a second apart: frames under the sanitizers on the CPU driver can take most of
  // one, and Ctrl must still be down in the frame that sees Z go up.
  ASSERT_EQ(std::system(("xdotool windowfocus --sync " + window + " keydown --window " + window +
                         " ctrl sleep 1 keydown --window " + window + " z sleep 1 keyup --window " + window +
                         " z sleep 1 keyup --window " + window + " ctrl")
                            .c_str()),
            0);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::system(("xdotool windowfocus --sync " + window + " key --window " + window + " Escape").c_str());
  ASSERT_TRUE(wait_for([&] { return !lumbra.running(); }, 120.0));

  const Core::JsonDocument saved = read_world((sample.copy / "base/worlds/edited.world.json").string());
  const auto entities = entities_by_name(saved);
  ASSERT_TRUE(entities.count("spinner_turntable")) << lumbra.output();
  const Core::JsonValue& position =
      (*entities.at("spinner_turntable"))["propertyEntries"][0]["properties"]["localPos"]["values"];
  // The sample places it at (20, 16, -18).
  EXPECT_GT(position[0].GetDouble(), 20.05) << "the first drag moved it along x";
  EXPECT_DOUBLE_EQ(position[1].GetDouble(), 16.0) << "Ctrl+Z took the second drag back";
  EXPECT_DOUBLE_EQ(position[2].GetDouble(), -18.0);
}

// The editor starts with what it can use when its files are missing or damaged: ImGui's own font
// for missing fonts, plain labels for an icon table that does not parse, no editor bindings for a
// binding file that does not parse; each with its warning, never an error.
TEST(Application, EditorStartsWithMissingOrDamagedFiles)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder game;
  const fs::path copy = fs::path(game.path()) / "sample";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  fs::remove(copy / "base/media/fonts/oswald_regular.ttf");
  fs::remove(copy / "base/media/fonts/inconsolata.ttf");
  ASSERT_TRUE(write_file((copy / "base/media/fonts/fa6.codepoints.json").string(), "{ \"cog\": "));
  ASSERT_TRUE(write_file((copy / "keybindings_editor.json").string(), "[ 1, 2"));
  const std::string window = documents.file("window.png");
  const LumbraRun run = run_lumbra(
      "--editor --frames 3 --window-screenshot '" + window + "' --data '" + copy.string() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  for (const char* warning :
       {"Failed to load the font 'media/fonts/oswald_regular.ttf'",
        "Failed to load the font 'media/fonts/inconsolata.ttf'",
        "Failed to parse JSON file with the following error:", "keybindings_editor.json"})
    EXPECT_NE(run.output.find(warning), std::string::npos) << warning << "\n" << run.output;
  EXPECT_TRUE(fs::exists(window));
}

// A person in the editor clicks "Game Mode", plays, and comes back with the editor key: the world
// state written before play is restored and its file removed (clicks and keys through xdotool).
TEST(Application, PlayingFromTheEditorAndReturningRestoresTheWorld)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no X display to click on with xdotool");
  SampleInWindow sample;
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(sample.copy));
  ASSERT_NO_FATAL_FAILURE(sample.run({"--editor", "--frames", "20000"}));
  LumbraProcess& lumbra = *sample.lumbra;
  const std::string& window = sample.window;
  const std::string& log_file = sample.log_file;
  const std::string state_file = sample.documents.file("LUMBRA/editor/default_1.world_state.json");
  const auto logged = [&](const char* line) { return read_file(log_file).find(line) != std::string::npos; };

  // The tool bar's last button, "Game Mode", sits at (177, 50) in the fixed layout.
  bool played = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
       !played && lumbra.running() && std::chrono::steady_clock::now() < end;)
  {
    ASSERT_EQ(std::system(("xdotool windowraise " + window + " mousemove --window " + window +
                           " 177 50 mousedown 1 sleep 0.3 mouseup 1")
                              .c_str()),
              0);
    played = wait_for([&] { return logged("World state #1 saved..."); }, 5.0);
  }
  ASSERT_TRUE(played) << read_file(log_file);
  EXPECT_TRUE(std::filesystem::exists(state_file));

  bool returned = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
       !returned && lumbra.running() && std::chrono::steady_clock::now() < end;)
  {
    ASSERT_EQ(std::system(("xdotool windowraise " + window + " windowfocus --sync " + window +
                           " keydown --window " + window + " F1 sleep 0.3 keyup --window " + window + " F1")
                              .c_str()),
              0);
    returned = wait_for([&] { return logged("World state #1 restored..."); }, 5.0);
  }
  ASSERT_TRUE(returned) << read_file(log_file);
  EXPECT_FALSE(std::filesystem::exists(state_file));
  EXPECT_FALSE(
      std::filesystem::exists(sample.documents.file("LUMBRA/editor/default_1.world_state.snapshots")));
  std::system(("xdotool windowfocus --sync " + window + " key --window " + window + " Escape").c_str());
  EXPECT_TRUE(wait_for([&] { return !lumbra.running(); }, 120.0));
}

// The first frames of the sample are splash frames: the logo over black hides the world. Five
// frames are at most 0.5 s (each step is capped at 0.1 s), before the logo begins to fade in, so
// the whole frame is black, where the world would fill it with colour.
TEST(Application, SplashFramesAreBlackAroundTheLogo)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  TempFolder documents;
  const std::string shot = documents.file("splash.png");
  const LumbraRun run = run_lumbra("--frames 5 --screenshot '" + shot + "' --data '" +
                                       std::string(LUMBRA_SAMPLE_DATA_DIR) + "'",
                                   documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Overlay image"), std::string::npos) << run.output;

  int width = 0, height = 0, channels = 0;
  stbi_uc* pixels = stbi_load(shot.c_str(), &width, &height, &channels, 3);
  ASSERT_NE(pixels, nullptr) << run.output;
  u32 lit_pixels = 0;
  for (int i = 0; i < width * height * 3; ++i)
    lit_pixels += pixels[i] != 0;
  stbi_image_free(pixels);
  EXPECT_GT(width * height, 0);
  EXPECT_EQ(lit_pixels, 0u);
}

// An application with its own name keeps everything, the log included, in its own per-user
// folder; the lines logged before the metadata named that folder are in its log too, once.
TEST(Application, LogsIntoTheFolderOfItsOwnApplicationName)
{
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder data;
  write_file(data.file("app_metadata.json"),
             R"({"application_name": "SideQuest", "version_string": "0.2.0", "initial_world": "sample"})");
  for (const char* shared : {"base", "settings.json", "keybindings_global.json"})
    fs::create_symlink(fs::path(LUMBRA_SAMPLE_DATA_DIR) / shared, data.file(shared));

  const LumbraRun run = run_lumbra("--frames 1 --data '" + data.path() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_FALSE(fs::exists(documents.file("LUMBRA"))) << run.output;
  const std::string log = read_file(documents.file("SideQuest/application.log"));
  const char* expected_in_order[] = {
      "Executing compatibility checks...",
      "CPU Vendor: ",
      "Done!",
      "Loading settings from file 'settings.json'...",
      "Initializing version '0.2.0'...",
      "Shutting down...",
  };
  expect_in_order(log, expected_in_order);
  const size_t first = log.find("Executing compatibility checks...");
  EXPECT_EQ(log.find("Executing compatibility checks...", first + 1), std::string::npos) << log;
}

TEST(Application, CommandLineErrorsAndHelp)
{
  TempFolder documents;
  struct Case
  {
    std::string arguments;
    int exit_code;
    const char* says;
  };
  const Case cases[] = {
      {"--help", 0, "Usage: lumbra"},
      {"--frobnicate", 2, "Unknown option '--frobnicate'"},
      {"--frames zero", 2, "--frames"},
      {"--data /no/such/folder --frames 1", 2, "does not exist"},
      {"--save-world", 2, "'--save-world' needs a value"},
  };
  for (const Case& c : cases)
  {
    const LumbraRun run = run_lumbra(c.arguments, documents);
    EXPECT_EQ(run.exit_code, c.exit_code) << c.arguments << "\n" << run.output;
    EXPECT_NE(run.output.find(c.says), std::string::npos) << c.arguments << "\n" << run.output;
  }
}

// The sample's plugin (plugins/sample.so beside the executable, listed in the sample's
// plugins.json) loads after start-up and drops rocks that fall into the world while the game plays.
TEST(Application, SamplePluginDropsRocksThatFallIntoTheWorld)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  TempFolder documents;
  TempFolder game;
  const std::filesystem::path copy = std::filesystem::path(game.path()) / "game";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  LumbraProcess lumbra({"--data", copy.string()}, documents);
  const std::string fell = "Sample plugin: rock 1 fell to (";
  ASSERT_TRUE(
      wait_for([&] { return lumbra.output().find(fell) != std::string::npos || !lumbra.running(); }, 240))
      << lumbra.output();
  const std::string log = lumbra.output();
  const char* const in_order[] = {"Registering and loading plugins...",
                                  "Plugin 'sample' is using API version 0.4.0...",
                                  "Plugin 'sample' loaded successfully...",
                                  "Sample plugin dropped rock 1 at (", "Sample plugin: rock 1 fell to ("};
  expect_in_order(log, in_order);
  // "(x, y, z)": the rock started at height 32.
  const size_t at = log.find(fell);
  ASSERT_NE(at, std::string::npos) << log;
  float x = 0.0f, y = 99.0f, z = 0.0f;
  ASSERT_EQ(std::sscanf(log.c_str() + at + fell.size(), "%f, %f, %f", &x, &y, &z), 3) << log;
  EXPECT_LT(y, 31.0f) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    EXPECT_FALSE(line.starts_with("WARNING") && line.find("lugin") != std::string::npos) << line;
}

// The sample plugin's demonstration explosion on the 60th frame of play breaks pieces off the
// house: the log shows the fracture and the statistics at shutdown count the fragments, and the
// sample's particles.
TEST(Application, TheDemoExplosionBreaksTheHouse)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  TempFolder documents;
  TempFolder game;
  const std::filesystem::path copy = std::filesystem::path(game.path()) / "game";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  const LumbraRun run = run_lumbra("--frames 70 --data '" + copy.string() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_EQ(run.output.find("ERROR"), std::string::npos) << run.output;
  const char* const in_order[] = {"Precompute Fracture Regions", "Finished in ",
                                  "Sample plugin set off the demonstration explosion at the house.",
                                  "Voxel shape 'house' fractured into "};
  expect_in_order(run.output, in_order);
  // The voxel shapes counted after loading and at shutdown.
  const std::string label = "Active Voxel Shapes: ";
  const size_t first = run.output.find(label);
  const size_t last = run.output.rfind(label);
  ASSERT_NE(first, last) << run.output;
  EXPECT_GT(std::atoi(run.output.c_str() + last + label.size()),
            std::atoi(run.output.c_str() + first + label.size()));
  // The smoke, the campfire and its sparks emit from the start; the explosion's bursts add to them.
  const std::string particles = "(General) Active Particles: ";
  const size_t general = run.output.rfind(particles);
  ASSERT_NE(general, std::string::npos) << run.output;
  unsigned live = 0, emitters = 0;
  ASSERT_EQ(std::sscanf(run.output.c_str() + general + particles.size(), "%u | Active Emitters: %u", &live,
                        &emitters),
            2)
      << run.output;
  EXPECT_GT(live, 50u);
  EXPECT_GE(emitters, 3u);
}

// The sample heard through SDL's disk device: the ambience and the placed sounds play from the
// first frame, the capture is 16-bit stereo, audible and never at full scale, and the statistics
// at shutdown count the playing instances.
TEST(Application, TheSampleIsHeardThroughTheAudioDevice)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  TempFolder documents;
  TempFolder game;
  const std::filesystem::path copy = std::filesystem::path(game.path()) / "game";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  const std::string capture = documents.file("capture.raw");
  ScopedEnvironment driver("SDL_AUDIODRIVER", "disk");
  ScopedEnvironment file("SDL_DISKAUDIOFILE", capture.c_str());
  const LumbraRun run = run_lumbra("--frames 30 --data '" + copy.string() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(run.output.find("WaveOut sound backend initialized..."), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Failed to initialize WaveOut"), std::string::npos) << run.output;
  const std::string label = "Active Effect Instances: ";
  const size_t last = run.output.rfind(label);
  ASSERT_NE(last, std::string::npos) << run.output;
  EXPECT_GE(std::atoi(run.output.c_str() + last + label.size()), 4) << "ambience, birds, fire and chime";

  const std::string bytes = read_file(capture);
  ASSERT_GE(bytes.size(), 4u * 44100u / 2u) << "at least half a second";
  ASSERT_EQ(bytes.size() % 4, 0u);
  double sum = 0.0;
  size_t full_scale = 0;
  for (size_t at = 0; at < bytes.size(); at += 2)
  {
    std::int16_t sample;
    std::memcpy(&sample, bytes.data() + at, 2);
    sum += double(sample) * sample;
    full_scale += sample >= 32767 || sample <= -32767;
  }
  const double rms = std::sqrt(sum / double(bytes.size() / 2));
  EXPECT_GT(rms, 100.0) << "audible";
  EXPECT_EQ(full_scale, 0u) << "unclipped";
}

// A person right-clicks into the playing sample (xdotool): the sample plugin blows a hole where
// the view's centre meets the world.
TEST(Application, ARightClickBlowsAHole)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no X display to click on with xdotool");
  SampleInWindow sample;
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(sample.copy));
  ASSERT_NO_FATAL_FAILURE(sample.run({"--frames", "20000"}));
  LumbraProcess& lumbra = *sample.lumbra;
  const std::string& window = sample.window;
  const std::string& log_file = sample.log_file;
  bool blown = false;
  for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
       !blown && lumbra.running() && std::chrono::steady_clock::now() < end;)
  {
    ASSERT_EQ(std::system(("xdotool windowraise " + window + " mousemove --window " + window +
                           " 640 360 mousedown 3 sleep 0.3 mouseup 3")
                              .c_str()),
              0);
    blown = wait_for(
        [&] { return read_file(log_file).find("Sample plugin blew a hole at (") != std::string::npos; }, 5.0);
  }
  EXPECT_TRUE(blown) << read_file(log_file);
  std::system(("xdotool windowfocus --sync " + window + " key --window " + window + " Escape").c_str());
  EXPECT_TRUE(wait_for([&] { return !lumbra.running(); }, 120.0));
}

// A world saved after the explosion keeps the house damaged: loaded again and saved again, its voxel
// snapshots come back byte for byte (the fragments, spawned in play, are not saved).
TEST(Application, ADamagedShapeSavedWithItsWorldComesBackDamaged)
{
  LB_REQUIRE_GPU_ENVIRONMENT(std::getenv("DISPLAY") != nullptr, "no display");
  namespace fs = std::filesystem;
  TempFolder documents;
  TempFolder game;
  const fs::path copy = fs::path(game.path()) / "game";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  const LumbraRun broken =
      run_lumbra("--frames 70 --save-world broken --data '" + copy.string() + "'", documents);
  ASSERT_EQ(broken.exit_code, 0) << broken.output;
  ASSERT_NE(broken.output.find("fractured into"), std::string::npos) << broken.output;
  // The sample saves into its "base" source, which worlds are read from.
  const LumbraRun again =
      run_lumbra("--frames 1 --world broken --save-world again --data '" + copy.string() + "'", documents);
  ASSERT_EQ(again.exit_code, 0) << again.output;

  const auto snapshots = [&](const char* world)
  {
    std::map<std::string, std::string> files;
    const fs::path folder = copy / world;
    if (fs::exists(folder))
      for (const auto& entry : fs::directory_iterator(folder))
        files[entry.path().filename().string()] = read_file(entry.path().string());
    return files;
  };
  const auto first = snapshots("base/worlds/broken.world.snapshots");
  EXPECT_FALSE(first.empty()) << "the damaged house has a snapshot";
  EXPECT_EQ(first, snapshots("base/worlds/again.world.snapshots")) << again.output;
  const std::string saved = read_file((copy / "base/worlds/broken.world.json").string());
  EXPECT_EQ(saved.find("\"_chunk\""), std::string::npos) << "fragments are not saved";
}

// A plugin library built against another API version is listed but refused.
TEST(Application, PluginOfAnotherApiVersionIsRefused)
{
  TempFolder documents;
  TempFolder game;
  const std::filesystem::path copy = std::filesystem::path(game.path()) / "game";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  std::filesystem::create_directories(copy / "plugins");
  std::filesystem::copy_file(std::string(LUMBRA_PLUGIN_FIXTURE_DIR) + "/fixture_v041.so",
                             copy / "plugins/old.so");
  ASSERT_TRUE(
      write_file((copy / "plugins.json").string(), R"([{"name": "old", "filename": "plugins/old"}])"));
  const LumbraRun run = run_lumbra("--frames 2 --data '" + copy.string() + "'", documents);
  ASSERT_EQ(run.exit_code, 0) << run.output;
  EXPECT_NE(
      run.output.find("Plugin 'old' is using an incompatible version of the API (0.4.1/0.4.0), skipping..."),
      std::string::npos)
      << run.output;
}

// A library dropped as "<filename>.so_swap" beside the loaded one replaces it while the engine runs.
TEST(Application, PluginSwapsWhileTheEngineRuns)
{
  TempFolder documents;
  TempFolder game;
  const std::filesystem::path copy = std::filesystem::path(game.path()) / "game";
  ASSERT_NO_FATAL_FAILURE(copy_sample_without_splash(copy));
  const std::filesystem::path sample_plugin =
      std::filesystem::path(LUMBRA_EXECUTABLE).parent_path() / "plugins" / "sample.so";
  std::filesystem::create_directories(copy / "plugins");
  std::filesystem::copy_file(sample_plugin, copy / "plugins/sample.so");
  LumbraProcess lumbra({"--data", copy.string()}, documents);
  ASSERT_TRUE(wait_for(
      [&] { return lumbra.output().find("Plugin 'sample' loaded successfully...") != std::string::npos; },
      120))
      << lumbra.output();
  ASSERT_TRUE(lumbra.running()) << lumbra.output();

  std::filesystem::copy_file(sample_plugin, copy / "plugins/sample.so_swap");
  ASSERT_TRUE(wait_for([&] { return lumbra.output().find("Plugin reloaded!") != std::string::npos; }, 120))
      << lumbra.output();
  const std::string log = lumbra.output();
  const char* const in_order[] = {"Trying to swap in plugin '",
                                  "Matching plugin found, replacing plugin...",
                                  "Sample plugin unloaded.",
                                  "Plugin 'sample' unloaded successfully...",
                                  "Sample plugin loaded.",
                                  "Plugin 'sample' loaded successfully...",
                                  "Plugin reloaded!"};
  expect_in_order(log, in_order);
  EXPECT_FALSE(std::filesystem::exists(copy / "plugins/sample.so_swap"));
}
} // namespace
} // namespace Lumbra::Test
