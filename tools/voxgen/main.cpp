// lumbra-voxgen: writes the sample ".vox" models of the engine's sample data (a terrain tile, a
// tree, a house with a glowing window, a scene that places several models through a scene graph
// with a group and rotations, the frames of a pulsing crystal beacon for flipbook animation, and
// the pieces of the playground where the player walks).
// Output is deterministic: every random choice comes from generators with fixed seeds, so running
// the tool again gives the same bytes.
// Exit codes: 0 success, 1 a file could not be written, 2 the command line was not understood.
#include "core/voxels/vox_writer.h"
#include "tool_random.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Voxels;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

// Voxel values (palette entry = value - 1) shared by every sample file.
namespace Colour
{
constexpr u8 grass[] = {1, 2, 3};
constexpr u8 dirt[] = {4, 5};
constexpr u8 stone[] = {6, 7};
constexpr u8 bark[] = {8, 9};
constexpr u8 leaves[] = {10, 11, 12};
constexpr u8 wall[] = {13, 14};
constexpr u8 roof[] = {15, 16};
constexpr u8 door = 17;
constexpr u8 window = 18;
constexpr u8 floor = 19;
constexpr u8 rock = 20;
} // namespace Colour

constexpr u32 palette_words[] = {
    0xFF4E9A2F, 0xFF5DAA36, 0xFF437F28, // grass
    0xFF7A5230, 0xFF6B4526,             // dirt
    0xFF808080, 0xFF6E6E70,             // stone
    0xFF5B3A1E, 0xFF4A2F18,             // bark
    0xFF2F7D32, 0xFF3C8F3A, 0xFF276B2A, // leaves
    0xFFD8CBB0, 0xFFCBBD9F,             // wall
    0xFF9C3B2E, 0xFF852F25,             // roof
    0xFF6A4424,                         // door
    0xFFFFE9A8,                         // window (glows)
    0xFF9A7448,                         // floor planks
    0xFF8A8A85,                         // rock
};
// Every other entry keeps the engine's unused colour, so damage colours have room.
constexpr u32 unused_colour = 0xFF4B4B4B;

using Tools::Random;

struct Grid
{
  VoxModel model;
  Grid(u16 x, u16 y, u16 z)
  {
    model.dimensions = glm::u16vec3(x, y, z);
    model.voxels.assign(size_t(x) * y * z, 0);
  }
  bool inside(int x, int y, int z) const
  {
    return x >= 0 && y >= 0 && z >= 0 && x < model.dimensions.x && y < model.dimensions.y &&
           z < model.dimensions.z;
  }
  void set(int x, int y, int z, u8 value)
  {
    if (inside(x, y, z))
      model.voxels[size_t(x) + model.dimensions.x * (size_t(y) + size_t(model.dimensions.y) * z)] = value;
  }
};

VoxContent new_content()
{
  VoxContent content;
  for (u32& word : content.palette)
    word = unused_colour;
  for (size_t i = 0; i < sizeof(palette_words) / sizeof(palette_words[0]); ++i)
    content.palette[i] = palette_words[i];
  content.has_palette = true;
  content.materials.assign(256, VoxMaterial{});
  VoxMaterial& glowing = content.materials[Colour::window - 1];
  glowing.emission = 4.0f;
  VoxMaterial& stone = content.materials[Colour::stone[0] - 1];
  stone.roughness = 0.8f;
  // Glazed roof tiles: smooth enough for the lighting to trace their reflections.
  VoxMaterial& glazed = content.materials[Colour::roof[0] - 1];
  glazed.roughness = 0.1f;
  return content;
}

// Engine axes: Y is up.
VoxModel terrain()
{
  Grid grid(64, 16, 64);
  Random random{0x7E44A1Bu};
  for (int z = 0; z < 64; ++z)
    for (int x = 0; x < 64; ++x)
    {
      const float fx = static_cast<float>(x), fz = static_cast<float>(z);
      const float hills = 2.2f * std::sin(fx * 0.11f) + 1.8f * std::cos(fz * 0.09f + 1.3f) +
                          1.2f * std::sin((fx + fz) * 0.17f);
      const int height = 6 + static_cast<int>(std::lround(hills)) + static_cast<int>(random.next() % 2);
      for (int y = 0; y < height; ++y)
      {
        u8 value;
        if (y == height - 1)
          value = random.pick(Colour::grass);
        else if (y >= height - 3)
          value = random.pick(Colour::dirt);
        else
          value = random.pick(Colour::stone);
        grid.set(x, y, z, value);
      }
    }
  return grid.model;
}

VoxModel tree()
{
  Grid grid(15, 22, 15);
  Random random{0x51EEDu};
  for (int y = 0; y < 13; ++y)
    for (int z = 6; z <= 7; ++z)
      for (int x = 6; x <= 7; ++x)
        grid.set(x, y, z, random.pick(Colour::bark));
  // A crown of leaves: an ellipsoid with a few holes.
  for (int y = 9; y < 22; ++y)
    for (int z = 0; z < 15; ++z)
      for (int x = 0; x < 15; ++x)
      {
        const float dx = (static_cast<float>(x) - 6.5f) / 6.5f;
        const float dy = (static_cast<float>(y) - 15.0f) / 6.5f;
        const float dz = (static_cast<float>(z) - 6.5f) / 6.5f;
        if (dx * dx + dy * dy + dz * dz <= 1.0f && random.unit() > 0.12f)
          grid.set(x, y, z, random.pick(Colour::leaves));
      }
  return grid.model;
}

VoxModel house()
{
  constexpr int width = 20, depth = 14, wall_height = 9;
  Grid grid(width, 17, depth);
  Random random{0x40B5Eu};
  for (int z = 0; z < depth; ++z)
    for (int x = 0; x < width; ++x)
      grid.set(x, 0, z, Colour::floor);
  for (int y = 1; y < wall_height; ++y)
    for (int z = 0; z < depth; ++z)
      for (int x = 0; x < width; ++x)
        if (x == 0 || z == 0 || x == width - 1 || z == depth - 1)
          grid.set(x, y, z, random.pick(Colour::wall));
  // Door in the front wall (z = 0), window beside it and one in the back.
  for (int y = 1; y <= 5; ++y)
    for (int x = 8; x <= 10; ++x)
      grid.set(x, y, 0, Colour::door);
  for (int y = 3; y <= 5; ++y)
    for (int x = 3; x <= 5; ++x)
    {
      grid.set(x, y, 0, Colour::window);
      grid.set(x + 11, y, depth - 1, Colour::window);
    }
  // Pitched roof along X, one voxel of overhang; gables close the ends.
  for (int step = 0; step <= depth / 2; ++step)
  {
    const int y = wall_height + step;
    for (int x = 0; x < width; ++x)
    {
      grid.set(x, y, step - 1, random.pick(Colour::roof));
      grid.set(x, y, depth - step, random.pick(Colour::roof));
    }
    for (int z = step; z < depth - step; ++z)
    {
      grid.set(0, y, z, random.pick(Colour::wall));
      grid.set(width - 1, y, z, random.pick(Colour::wall));
    }
  }
  return grid.model;
}

VoxModel rock()
{
  Grid grid(7, 5, 6);
  Random random{0x80C4u};
  for (int y = 0; y < 5; ++y)
    for (int z = 0; z < 6; ++z)
      for (int x = 0; x < 7; ++x)
      {
        const float dx = (static_cast<float>(x) - 3.0f) / 3.5f;
        const float dy = static_cast<float>(y) / 4.5f;
        const float dz = (static_cast<float>(z) - 2.5f) / 3.0f;
        if (dx * dx + dy * dy + dz * dz <= 1.0f)
          grid.set(x, y, z, random.unit() > 0.3f ? Colour::rock : random.pick(Colour::stone));
      }
  return grid.model;
}

// Frame `frame` of the beacon (4 frames, one model each, all 11 x 16 x 11): a stone plinth and
// pillar, identical in every frame, under a floating crystal in the glowing window colour that
// swells and shrinks (radius 2, 3, 4, 3) while four sparks circle it an eighth of a turn apart
// per frame, so the last frame leads back into the first.
VoxModel beacon(int frame)
{
  constexpr int centre = 5, crystal_y = 10, spark_radius = 5;
  Grid grid(11, 16, 11);
  Random random{0xBEAC0u}; // the same seed every frame: the stonework never flickers
  for (int z = 0; z < 11; ++z)
    for (int x = 0; x < 11; ++x)
    {
      const int reach = std::max(std::abs(x - centre), std::abs(z - centre));
      if (reach <= 3)
        grid.set(x, 0, z, random.pick(Colour::stone));
      if (reach <= 2)
        grid.set(x, 1, z, random.pick(Colour::stone));
      if (reach <= 1)
        for (int y = 2; y <= 5; ++y)
          grid.set(x, y, z, y == 5 ? Colour::rock : random.pick(Colour::stone));
    }
  const int radius = frame == 0 ? 2 : frame == 2 ? 4 : 3;
  for (int y = crystal_y - radius; y <= crystal_y + radius; ++y)
    for (int z = centre - radius; z <= centre + radius; ++z)
      for (int x = centre - radius; x <= centre + radius; ++x)
        if (std::abs(x - centre) + std::abs(y - crystal_y) + std::abs(z - centre) <= radius)
          grid.set(x, y, z, Colour::window);
  for (int spark = 0; spark < 4; ++spark)
  {
    const float angle = glm::radians(90.0f * static_cast<float>(spark) + 22.5f * static_cast<float>(frame));
    grid.set(centre + static_cast<int>(std::lround(spark_radius * std::cos(angle))), crystal_y,
             centre + static_cast<int>(std::lround(spark_radius * std::sin(angle))), Colour::window);
  }
  return grid.model;
}

VoxContent beacon_frames()
{
  VoxContent content = new_content();
  for (int frame = 0; frame < 4; ++frame)
    content.models.push_back(beacon(frame));
  return content;
}

VoxSceneNode transform(u32 id, u32 child, glm::ivec3 translation, glm::quat rotation = glm::quat(1, 0, 0, 0),
                       const char* name = "")
{
  VoxSceneNode node;
  node.type = VoxNodeType::transform;
  node.id = id;
  node.name = name;
  node.children.push_back(child);
  node.translation = translation;
  node.rotation = rotation;
  return node;
}

VoxSceneNode group(u32 id, std::initializer_list<u32> children)
{
  VoxSceneNode node;
  node.type = VoxNodeType::group;
  node.id = id;
  node.children.assign(children.begin(), children.end());
  return node;
}

VoxSceneNode shape(u32 id, u32 model)
{
  VoxSceneNode node;
  node.type = VoxNodeType::shape;
  node.id = id;
  node.model_id = model;
  return node;
}

// Models: 0 house, 1 tree, 2 rock. Root transform -> group -> the house, a grove (a transform
// with a group of its own, turned a quarter about the up axis) of two trees, and two rocks, one
// turned half around.
VoxContent scene()
{
  VoxContent content = new_content();
  content.models.push_back(house());
  content.models.push_back(tree());
  content.models.push_back(rock());
  const glm::quat quarter = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  const glm::quat half = glm::angleAxis(glm::radians(180.0f), glm::vec3(0, 1, 0));
  const glm::quat tipped = glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0));
  Array<VoxSceneNode>& nodes = content.nodes;
  nodes.push_back(transform(0, 1, glm::ivec3(0)));
  nodes.push_back(group(1, {2, 4, 10, 12}));
  nodes.push_back(transform(2, 3, glm::ivec3(0, 8, 0), glm::quat(1, 0, 0, 0), "house"));
  nodes.push_back(shape(3, 0));
  nodes.push_back(transform(4, 5, glm::ivec3(-22, 0, 6), quarter, "grove"));
  nodes.push_back(group(5, {6, 8}));
  nodes.push_back(transform(6, 7, glm::ivec3(0, 11, -8)));
  nodes.push_back(shape(7, 1));
  nodes.push_back(transform(8, 9, glm::ivec3(5, 11, 9), half));
  nodes.push_back(shape(9, 1));
  nodes.push_back(transform(10, 11, glm::ivec3(16, 2, -12)));
  nodes.push_back(shape(11, 2));
  nodes.push_back(transform(12, 13, glm::ivec3(12, 3, 14), tipped, "fallen rock"));
  nodes.push_back(shape(13, 2));
  return content;
}

// ---- The playground beside the house, where the player walks (sizes in voxels; the world scales
// the small pieces down with their nodes) ----

// A stone plinth 14 x 8 x 20 with a top paved in a checker of the two stones.
VoxModel plaza()
{
  Grid grid(14, 8, 20);
  Random random{0x91A2Au};
  for (int z = 0; z < 20; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 14; ++x)
        grid.set(x, y, z, y == 7 ? Colour::stone[(x / 2 + z / 2) % 2] : random.pick(Colour::stone));
  return grid.model;
}

// Six steps of one voxel up and two voxels deep, climbing towards -Z, then a landing eight voxels
// deep; eight voxels wide.
VoxModel stairs()
{
  Grid grid(8, 6, 20);
  Random random{0x57A1Eu};
  for (int z = 0; z < 20; ++z)
  {
    const int height = z >= 8 ? (21 - z) / 2 : 6;
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < 8; ++x)
        grid.set(x, y, z, random.pick(Colour::wall));
  }
  return grid.model;
}

// A flat board 8 x 1 x 16 of planks: the ramps are boards tilted by their nodes.
VoxModel ramp()
{
  Grid grid(8, 1, 16);
  for (int z = 0; z < 16; ++z)
    for (int x = 0; x < 8; ++x)
      grid.set(x, 0, z, z % 4 == 0 ? Colour::door : Colour::floor);
  return grid.model;
}

VoxModel wall()
{
  Grid grid(16, 8, 2);
  Random random{0x3A11u};
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 8; ++y)
      for (int x = 0; x < 16; ++x)
        grid.set(x, y, z, random.pick(Colour::wall));
  return grid.model;
}

// A plank crate 4 x 4 x 4 with dark edges.
VoxModel crate()
{
  Grid grid(4, 4, 4);
  for (int z = 0; z < 4; ++z)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x)
      {
        const int edges = (x == 0 || x == 3) + (y == 0 || y == 3) + (z == 0 || z == 3);
        grid.set(x, y, z, edges >= 2 ? Colour::bark[0] : Colour::floor);
      }
  return grid.model;
}

VoxModel door()
{
  Grid grid(6, 10, 1);
  for (int y = 0; y < 10; ++y)
    for (int x = 0; x < 6; ++x)
      grid.set(x, y, 0, (y == 5 && x == 4) ? Colour::stone[0] : Colour::door);
  return grid.model;
}

VoxModel door_post()
{
  Grid grid(2, 12, 2);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 12; ++y)
      for (int x = 0; x < 2; ++x)
        grid.set(x, y, z, Colour::bark[(x + y + z) % 2]);
  return grid.model;
}

// Two posts and a beam across their tops, 16 x 28 x 2: the chain hangs from the beam.
VoxModel gallows()
{
  Grid grid(16, 28, 2);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 28; ++y)
      for (int x = 0; x < 16; ++x)
        if (y >= 26 || x < 2 || x >= 14)
          grid.set(x, y, z, Colour::bark[(x + y + z) % 2]);
  return grid.model;
}

VoxModel chain_link()
{
  Grid grid(2, 5, 2);
  for (int z = 0; z < 2; ++z)
    for (int y = 0; y < 5; ++y)
      for (int x = 0; x < 2; ++x)
        grid.set(x, y, z, Colour::stone[(y == 0 || y == 4) ? 1 : 0]);
  return grid.model;
}

bool write(const std::string& folder, const char* file, const VoxContent& content)
{
  Array<u8> bytes;
  const std::string path = folder + "/" + file;
  if (!write_vox(content, bytes) || !save_vox_file(path.c_str(), bytes))
  {
    std::fprintf(stderr, "lumbra-voxgen: could not write '%s'.\n", path.c_str());
    return false;
  }
  std::printf("%s (%zu bytes)\n", path.c_str(), bytes.size());
  return true;
}

VoxContent single(VoxModel model)
{
  VoxContent content = new_content();
  content.models.push_back(std::move(model));
  return content;
}
} // namespace

int main(int argc, char** argv)
{
  if (argc != 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)
  {
    std::fprintf(
        argc == 2 ? stdout : stderr,
        "Usage: lumbra-voxgen OUTPUT_FOLDER\n"
        "Writes terrain.vox, tree.vox, house.vox, scene.vox, beacon.vox and the playground's pieces\n"
        "(plaza, stairs, ramp, wall, crate, door, door_post, gallows, chain_link) into OUTPUT_FOLDER.\n");
    return argc == 2 ? 0 : exit_usage;
  }
  const std::string folder = argv[1];
  bool ok = write(folder, "terrain.vox", single(terrain()));
  ok = write(folder, "tree.vox", single(tree())) && ok;
  ok = write(folder, "house.vox", single(house())) && ok;
  ok = write(folder, "scene.vox", scene()) && ok;
  ok = write(folder, "beacon.vox", beacon_frames()) && ok;
  const struct
  {
    const char* file;
    VoxModel (*make)();
  } playground[] = {{"plaza.vox", plaza},         {"stairs.vox", stairs},   {"ramp.vox", ramp},
                    {"wall.vox", wall},           {"crate.vox", crate},     {"door.vox", door},
                    {"door_post.vox", door_post}, {"gallows.vox", gallows}, {"chain_link.vox", chain_link}};
  for (const auto& piece : playground)
    ok = write(folder, piece.file, single(piece.make())) && ok;
  return ok ? 0 : exit_failed;
}
