// The ".vox" reader against files built with the writer and the chunk builder: the header
// checks, the axis mapping, materials, the palette rule, multi-model files, rotations against the
// format's own definition, hostile files one fault at a time, the sample models, and a bounded
// mutation run that must never read out of bounds.
#include "core/voxels/vox_reader.h"

#include "core/voxels/vox_writer.h"
#include "tests/test_support.h"

#include <glm/gtc/quaternion.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;
using namespace Lumbra::Core;
using namespace Lumbra::Core::Voxels;
using Lumbra::Test::LogMark;

// Appends each word through put_u32 in list order, so chunk contents such as SIZE's three edges or
// XYZI's leading count can be written as one list.
Array<u8> chunk_bytes(std::initializer_list<u32> words)
{
  Array<u8> out;
  for (u32 word : words)
    put_u32(out, word);
  return out;
}

// The 256 entries of four bytes give the 1024 bytes an RGBA chunk must hold; the u8 casts wrap, so
// entry 255 has g = 0 and b = 1.
Array<u8> palette_chunk_content()
{
  // Entry i is r = i, g = i + 1, b = i + 2, a = 255 - i.
  Array<u8> out;
  for (u32 i = 0; i < 256; ++i)
    out.insert(out.end(), {u8(i), u8(i + 1), u8(i + 2), u8(255 - i)});
  return out;
}

// A file with one SIZE/XYZI pair (file axes) and a palette, plus whatever `extra` chunks follow.
Array<u8> raw_model_file(u32 x, u32 y, u32 z, const std::vector<std::array<u8, 4>>& voxels,
                         const Array<u8>& extra = {}, u32 version = 150)
{
  // Children go SIZE, XYZI, RGBA, then `extra`; the hostile-file offsets further down depend on
  // this order and on the content sizes of SIZE and XYZI.
  Array<u8> children;
  put_chunk(children, "SIZE", chunk_bytes({x, y, z}));
  // XYZI content is a voxel count followed by four bytes per voxel: x, y, z and the colour index,
  // all in file axes.
  Array<u8> xyzi = chunk_bytes({static_cast<u32>(voxels.size())});
  for (const auto& voxel : voxels)
    xyzi.insert(xyzi.end(), voxel.begin(), voxel.end());
  put_chunk(children, "XYZI", xyzi);
  put_chunk(children, "RGBA", palette_chunk_content());
  children.insert(children.end(), extra.begin(), extra.end());
  Array<u8> file;
  put_file(file, children, version);
  return file;
}

bool read(const Array<u8>& bytes, u32 parts, VoxContent& content)
{
  // Every read names its source "test.vox", so warnings carry the same file name in each test.
  return read_vox_bytes(bytes.data(), bytes.size(), parts, content, "test.vox");
}

// Asking for every part makes the reader run every check it has.
constexpr u32 all_parts = VoxParts::models | VoxParts::palette | VoxParts::materials | VoxParts::scene;

VoxModel random_model(glm::u16vec3 dimensions, u32 seed)
{
  VoxModel model;
  model.dimensions = dimensions;
  model.voxels.resize(size_t(dimensions.x) * dimensions.y * dimensions.z);
  // This is xorshift with shifts 13, 17 and 5. A zero seed would stay zero and fill every voxel
  // with 1, so the tests pass nonzero seeds.
  u32 state = seed;
  for (u8& voxel : model.voxels)
  {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    // Voxels whose state is a multiple of 3 are solid. A solid voxel gets 1 + state % 255, which
    // lies in 1..255, so it is never mistaken for empty.
    voxel = (state % 3 == 0) ? static_cast<u8>(1 + state % 255) : 0;
  }
  return model;
}

TEST(VoxReader, HeaderChecks)
{
  const Array<u8> good = raw_model_file(1, 1, 1, {{0, 0, 0, 1}});
  // Each case starts from the same valid file: the version word at offset 4 is set, then an
  // optional four-byte patch is applied, then an optional truncation. Keeping 7 bytes leaves less
  // than the 8-byte magic-and-version header. Keeping 16 leaves MAIN's id and content size but
  // cuts its children-size word, so MAIN is not found.
  struct Case
  {
    const char* name;
    int keep;          // bytes kept (-1: all)
    size_t patch_at;   // offset to overwrite
    const char* patch; // four bytes, or nullptr
    u32 version;
    const char* warning; // nullptr: the file is accepted
  } cases[] = {
      {"version 149", -1, 0, nullptr, 149, "Invalid '.vox' file format version!"},
      {"version 150", -1, 0, nullptr, 150, nullptr},
      {"version 200", -1, 0, nullptr, 200, nullptr},
      {"magic", -1, 0, "VOX_", 150, "Invalid '.vox' file provided!"},
      {"empty", 0, 0, nullptr, 150, "Invalid '.vox' file provided!"},
      {"seven bytes", 7, 0, nullptr, 150, "Invalid '.vox' file provided!"},
      {"no MAIN", -1, 8, "MAIM", 150, "Failed to locate MAIN chunk in '.vox' file!"},
      {"MAIN cut short", 16, 0, nullptr, 150, "Failed to locate MAIN chunk in '.vox' file!"},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    Array<u8> bytes = good;
    // The version is patched before the truncation, so offset 4 always exists in the full copy.
    patch_u32(bytes, 4, c.version);
    if (c.patch)
      std::memcpy(bytes.data() + c.patch_at, c.patch, 4);
    if (c.keep >= 0)
      bytes.resize(static_cast<size_t>(c.keep));
    LogMark log;
    VoxContent content;
    // Acceptance must match the absence of an expected warning, and the logged warnings are
    // printed when it does not.
    EXPECT_EQ(read(bytes, all_parts, content), c.warning == nullptr) << log.joined_warnings();
    if (c.warning)
    {
      EXPECT_TRUE(log.warned(c.warning)) << log.joined_warnings();
      // A refused file must leave no models behind.
      EXPECT_TRUE(content.models.empty());
    }
  }
}

TEST(VoxReader, FileAxesBecomeEngineAxes)
{
  // File size 2 x 3 x 4 (z up): engine dimensions (2, 4, 3), X mirrored, file z -> Y, file y -> Z.
  const Array<u8> bytes = raw_model_file(2, 3, 4, {{0, 0, 0, 5}, {1, 2, 3, 9}, {0, 1, 2, 7}});
  VoxContent content;
  ASSERT_TRUE(read(bytes, VoxParts::models | VoxParts::palette, content));
  ASSERT_EQ(content.models.size(), 1u);
  const VoxModel& model = content.models[0];
  EXPECT_EQ(model.dimensions, glm::u16vec3(2, 4, 3));
  ASSERT_EQ(model.voxels.size(), 24u);
  // Engine voxels are stored x fastest, then Y (4 high), then Z. File voxel (1, 2, 3) maps to
  // engine (2 - 1 - 1, 3, 2) = (0, 3, 2), at index 0 + 2 * (3 + 4 * 2) = 22. File (0, 0, 0) lands
  // at x = 1 because X is mirrored.
  const auto at = [&](u32 x, u32 y, u32 z) { return model.voxels[x + 2 * (y + 4 * z)]; };
  EXPECT_EQ(at(1, 0, 0), 5);
  EXPECT_EQ(at(0, 3, 2), 9);
  EXPECT_EQ(at(1, 2, 1), 7);
  u32 solid = 0;
  for (u8 voxel : model.voxels)
    solid += voxel != 0;
  // Only the three written voxels are solid, so the mapping must neither create nor drop any.
  EXPECT_EQ(solid, 3u);
  // RGBA r, g, b, a becomes 0xAARRGGBB.
  EXPECT_EQ(content.palette[1], 0xFE010203u);
  EXPECT_TRUE(content.has_palette);
}

TEST(VoxReader, WrittenContentReadsBackWithSeveralModels)
{
  VoxContent written;
  written.models.push_back(random_model({3, 5, 7}, 11));
  written.models.push_back(random_model({1, 1, 1}, 12));
  written.models.push_back(random_model({16, 2, 9}, 13));
  for (u32 i = 0; i < 256; ++i)
    written.palette[i] = 0x80000000u | i * 0x00010101u;
  written.has_palette = true;
  // Index 0 stays default-constructed, so a default material must also survive the round trip.
  written.materials.resize(4);
  written.materials[1] = {0.25f, 0.5f, 0.0f, false};
  written.materials[2] = {0.0f, 1.0f, 3.0f, false};
  written.materials[3] = {1.0f, 0.125f, 0.0f, true};

  Array<u8> bytes;
  ASSERT_TRUE(write_vox(written, bytes));
  VoxContent content;
  ASSERT_TRUE(read(bytes, VoxParts::models | VoxParts::palette | VoxParts::materials, content));
  ASSERT_EQ(content.models.size(), 3u);
  // model_dimensions runs parallel to models, and it is filled even when the voxels are not asked
  // for, as the second read checks.
  ASSERT_EQ(content.model_dimensions.size(), 3u);
  for (size_t m = 0; m < 3; ++m)
  {
    EXPECT_EQ(content.models[m].dimensions, written.models[m].dimensions);
    EXPECT_EQ(content.model_dimensions[m], written.models[m].dimensions);
    EXPECT_TRUE(content.models[m].voxels == written.models[m].voxels) << "model " << m;
  }
  // The palette must come back bit for bit, alpha included.
  EXPECT_EQ(std::memcmp(content.palette, written.palette, sizeof(written.palette)), 0);
  ASSERT_EQ(content.materials.size(), 4u);
  for (size_t i = 0; i < 4; ++i)
  {
    SCOPED_TRACE(i);
    EXPECT_FLOAT_EQ(content.materials[i].metalness, written.materials[i].metalness);
    EXPECT_FLOAT_EQ(content.materials[i].roughness, written.materials[i].roughness);
    EXPECT_FLOAT_EQ(content.materials[i].emission, written.materials[i].emission);
    EXPECT_EQ(content.materials[i].transparent, written.materials[i].transparent);
  }

  // Without models asked for, only their sizes are kept.
  ASSERT_TRUE(read(bytes, VoxParts::palette, content));
  // The same content object is reused, so the empty models also show that the three models from
  // the first read are dropped.
  EXPECT_TRUE(content.models.empty());
  EXPECT_EQ(content.model_dimensions.size(), 3u);
}

TEST(VoxReader, MaterialRules)
{
  // Expected values are {metalness, roughness, emission, transparent}. The emit cases fit emission
  // = _emit × 4^_flux, with _emit defaulting to 1 and _flux to 0: 2 × 4 = 8, 1 × 1 = 1 and 1 × 16
  // = 16. Metal takes _metal and _rough, both defaulting to 0. Glass has metalness 1, takes
  // _rough, and is transparent only for a _trans above a threshold that 1e-8 does not reach.
  // Diffuse and a missing type give roughness 1 and ignore the other values.
  struct Case
  {
    const char* name;
    VoxDictionary dictionary;
    VoxMaterial expected;
  } cases[] = {
      {"emit with flux", {{"_type", "_emit"}, {"_emit", "2"}, {"_flux", "1"}}, {0.0f, 1.0f, 8.0f, false}},
      {"emit alone", {{"_type", "_emit"}}, {0.0f, 1.0f, 1.0f, false}},
      {"emit, flux only", {{"_type", "_emit"}, {"_flux", "2"}}, {0.0f, 1.0f, 16.0f, false}},
      {"metal", {{"_type", "_metal"}, {"_metal", "0.7"}, {"_rough", "0.2"}}, {0.7f, 0.2f, 0.0f, false}},
      {"metal alone", {{"_type", "_metal"}}, {0.0f, 0.0f, 0.0f, false}},
      {"glass", {{"_type", "_glass"}, {"_rough", "0.3"}, {"_trans", "0.5"}}, {1.0f, 0.3f, 0.0f, true}},
      {"glass, no transparency", {{"_type", "_glass"}, {"_trans", "0"}}, {1.0f, 0.0f, 0.0f, false}},
      {"glass, tiny transparency", {{"_type", "_glass"}, {"_trans", "1e-8"}}, {1.0f, 0.0f, 0.0f, false}},
      {"diffuse ignores values",
       {{"_type", "_diffuse"}, {"_rough", "0.1"}, {"_emit", "5"}},
       {0.0f, 1.0f, 0.0f, false}},
      {"no type", {{"_rough", "0.1"}}, {0.0f, 1.0f, 0.0f, false}},
  };
  // The source has no models; the dictionaries go in through the write options, one material each,
  // in case order.
  VoxContent source;
  Array<u8> bytes;
  VoxWriteOptions options;
  for (const Case& c : cases)
    options.material_dictionaries.push_back(c.dictionary);
  ASSERT_TRUE(write_vox(source, bytes, options));
  VoxContent content;
  ASSERT_TRUE(read(bytes, VoxParts::materials | VoxParts::palette, content));
  // Ten dictionaries give ten materials, so the reader adds no defaults once materials are
  // present.
  ASSERT_EQ(content.materials.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i)
  {
    SCOPED_TRACE(cases[i].name);
    EXPECT_FLOAT_EQ(content.materials[i].metalness, cases[i].expected.metalness);
    EXPECT_FLOAT_EQ(content.materials[i].roughness, cases[i].expected.roughness);
    EXPECT_FLOAT_EQ(content.materials[i].emission, cases[i].expected.emission);
    EXPECT_EQ(content.materials[i].transparent, cases[i].expected.transparent);
  }
}

TEST(VoxReader, DefaultMaterialsAndTheRequiredPalette)
{
  const Array<u8> with_palette = raw_model_file(1, 1, 1, {{0, 0, 0, 1}});
  {
    LogMark log;
    VoxContent content;
    ASSERT_TRUE(read(with_palette, VoxParts::models | VoxParts::palette | VoxParts::materials, content));
    // Without materials in the file, the reader fills all 256 entries with the default of
    // roughness 1 and metalness 0, and logs this as info, not as a warning.
    ASSERT_EQ(content.materials.size(), 256u);
    EXPECT_FLOAT_EQ(content.materials[200].roughness, 1.0f);
    EXPECT_FLOAT_EQ(content.materials[200].metalness, 0.0f);
    const auto infos = log.messages(Log::Kind::Info);
    EXPECT_NE(std::find_if(infos.begin(), infos.end(),
                           [](const std::string& line) {
                             return line.find("No materials found, adding default materials...") !=
                                    std::string::npos;
                           }),
              infos.end());
  }

  Array<u8> children;
  put_chunk(children, "SIZE", chunk_bytes({1, 1, 1}));
  // The file has no RGBA chunk; the second word holds the single voxel's four bytes as one word.
  put_chunk(children, "XYZI", chunk_bytes({1, 0x01000000u}));
  Array<u8> no_palette;
  put_file(no_palette, children);
  LogMark log;
  VoxContent content;
  // The palette is asked for but absent, so the whole read fails and keeps no models.
  EXPECT_FALSE(read(no_palette, VoxParts::models | VoxParts::palette, content));
  EXPECT_TRUE(log.warned("No color palette found"));
  EXPECT_TRUE(content.models.empty());
  // The palette is only required when asked for.
  EXPECT_TRUE(read(no_palette, VoxParts::models, content));
  EXPECT_EQ(content.models.size(), 1u);
}

// ---- Rotations: the byte's matrix as the format defines it, checked against the quaternion ----

struct FileRotation
{
  // False when the byte names no permutation of the axes.
  bool valid = false;
  // A row-major signed permutation matrix, m[row][column], in which each row holds exactly one ±1.
  int m[3][3] = {};
};

// Bits 0-1 pick the column of row 0's entry and bits 2-3 that of row 1. Row 2 takes the remaining
// column, 3 - c0 - c1, since 0 + 1 + 2 = 3. Bits 4, 5 and 6 negate rows 0, 1 and 2. Byte 4 gives
// c0 = 0, c1 = 1 and no signs, which is the identity. A column of 3, or two equal columns, leave
// `valid` false.
FileRotation decode_rotation(u32 byte)
{
  FileRotation rotation;
  const u32 c0 = byte & 3, c1 = (byte >> 2) & 3;
  if (c0 > 2 || c1 > 2 || c0 == c1)
    return rotation;
  const u32 columns[3] = {c0, c1, 3 - c0 - c1};
  for (u32 row = 0; row < 3; ++row)
    rotation.m[row][columns[row]] = (byte >> (4 + row)) & 1 ? -1 : 1;
  rotation.valid = true;
  return rotation;
}

// Cofactor expansion along row 0. For a signed permutation matrix the result is +1 for a rotation
// and -1 for a mirror.
int determinant(const int m[3][3])
{
  return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
         m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
         m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}

glm::vec3 file_to_engine(glm::vec3 file)
{
  // Mirrors x and swaps y with z. This map has determinant +1, so it keeps file rotations as
  // rotations and file mirrors as mirrors.
  return {-file.x, file.z, file.y};
}

Array<u8> scene_file(const char* rotation, const char* translation)
{
  // Builds one empty 1×1×1 model, a transform with id 0 named "turned" whose child is 1, and a
  // shape with id 1 showing model 0. `rotation` and `translation` become the frame's _r and _t,
  // and a null leaves that key out.
  Array<u8> children;
  put_chunk(children, "SIZE", chunk_bytes({1, 1, 1}));
  put_chunk(children, "XYZI", chunk_bytes({0}));
  Array<u8> transform = chunk_bytes({0});
  put_dictionary(transform, {{"_name", "turned"}});
  put_u32(transform, 1);
  // After the child id come a reserved word, the layer and a frame count of one.
  put_u32(transform, 0xFFFFFFFFu);
  put_u32(transform, 0);
  put_u32(transform, 1);
  VoxDictionary frame;
  if (rotation)
    frame.push_back({"_r", rotation});
  if (translation)
    frame.push_back({"_t", translation});
  put_dictionary(transform, frame);
  put_chunk(children, "nTRN", transform);
  // Shape content is id 1, an empty attribute dictionary, one model, model 0, and that model's
  // empty dictionary.
  Array<u8> shape = chunk_bytes({1, 0, 1, 0, 0});
  put_chunk(children, "nSHP", shape);
  Array<u8> file;
  put_file(file, children);
  return file;
}

TEST(VoxReader, RotationBytesFollowTheAxisMapping)
{
  // Bit 7 is left out, so the loop covers the 128 bytes the low seven bits can name.
  u32 proper = 0, reflections = 0, invalid = 0;
  for (u32 byte = 0; byte < 128; ++byte)
  {
    SCOPED_TRACE(byte);
    const FileRotation file = decode_rotation(byte);
    LogMark log;
    VoxContent content;
    // Every byte must still be accepted, because invalid bytes and mirrors only warn.
    ASSERT_TRUE(read(scene_file(std::to_string(byte).c_str(), nullptr), VoxParts::scene, content));
    // The two nodes are the transform and the shape.
    ASSERT_EQ(content.nodes.size(), 2u);
    const VoxSceneNode& node = content.nodes[0];
    EXPECT_EQ(node.name, "turned");
    // Every case, including the refused rotations, must leave a unit quaternion.
    EXPECT_NEAR(glm::length(node.rotation), 1.0f, 1e-5f);
    if (!file.valid)
    {
      ++invalid;
      EXPECT_TRUE(log.warned("which is no rotation")) << log.joined_warnings();
      EXPECT_EQ(node.rotation, glm::quat(1, 0, 0, 0));
      continue;
    }
    if (determinant(file.m) < 0)
    {
      ++reflections;
      EXPECT_TRUE(log.warned("Invalid transform detected during VOX import. Flipping is not supported!"));
      // No quaternion can mirror, so a reflection gets no axis check.
      continue;
    }
    ++proper;
    EXPECT_TRUE(log.warnings().empty()) << log.joined_warnings();
    // Turning an engine vector must match turning the file vector and mapping it.
    for (int axis = 0; axis < 3; ++axis)
    {
      glm::vec3 v(0.0f);
      v[axis] = 1.0f;
      glm::vec3 turned(0.0f);
      for (int row = 0; row < 3; ++row)
        for (int column = 0; column < 3; ++column)
          turned[row] += static_cast<float>(file.m[row][column]) * v[column];
      const glm::vec3 expected = file_to_engine(turned);
      const glm::vec3 actual = node.rotation * file_to_engine(v);
      EXPECT_NEAR(glm::length(expected - actual), 0.0f, 1e-5f) << "axis " << axis;
    }
    u8 written = 0;
    // Writing the quaternion back must give the same low seven bits; bit 7 of the written byte is
    // not checked.
    ASSERT_TRUE(rotation_to_byte(node.rotation, written));
    EXPECT_EQ(written & 0x7Fu, byte);
  }
  // 6 column choices times 8 sign patterns: half of them turn, half of them mirror.
  EXPECT_EQ(proper, 24u);
  EXPECT_EQ(reflections, 24u);
  EXPECT_EQ(invalid, 80u);
}

TEST(VoxReader, TranslationsAndTheirFaults)
{
  // Expected engine translations follow (x, y, z) → (-x, z, y): "1 2 3" gives (-1, 3, 2), and
  // "2147483647 0 -2147483647" gives (-2147483647, -2147483647, 0). Extra spaces are allowed. A
  // wrong count, a non-number or an empty string fails the whole read with a "damaged" warning.
  struct Case
  {
    const char* translation;
    bool accepted;
    glm::ivec3 expected;
  } cases[] = {
      {"1 2 3", true, {-1, 3, 2}},
      {"-4 0 7", true, {4, 7, 0}},
      {"  5   6 7 ", true, {-5, 7, 6}},
      {"2147483647 0 -2147483647", true, {-2147483647, -2147483647, 0}},
      {"-2147483648 0 0", false, {}}, // negating it would overflow
      {"1 2", false, {}},
      {"1 2 3 4", false, {}},
      {"1 x 3", false, {}},
      {"", false, {}},
  };
  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.translation);
    LogMark log;
    VoxContent content;
    EXPECT_EQ(read(scene_file(nullptr, c.translation), VoxParts::scene, content), c.accepted);
    if (c.accepted)
      EXPECT_EQ(content.nodes[0].translation, c.expected);
    else
      EXPECT_TRUE(log.warned("damaged")) << log.joined_warnings();
  }
}

// ---- Hostile files: each case breaks one thing ----

Array<u8> transform_node(u32 id, u32 child, u32 frames = 1)
{
  // Content is the id, an empty attribute dictionary, the child, a reserved word, the layer and
  // the frame count, then one empty dictionary per frame. At most four frames are written, so a
  // larger count claims frames the chunk lacks.
  Array<u8> out = chunk_bytes({id, 0, child, 0xFFFFFFFFu, 0, frames});
  for (u32 i = 0; i < frames && i < 4; ++i)
    put_u32(out, 0);
  return out;
}

Array<u8> group_node(u32 id, std::initializer_list<u32> children)
{
  // Content is the id, an empty attribute dictionary, the child count, then each child id.
  Array<u8> out = chunk_bytes({id, 0, static_cast<u32>(children.size())});
  for (u32 child : children)
    put_u32(out, child);
  return out;
}

Array<u8> shape_node(u32 id, u32 model)
{
  // Content is the id, an empty attribute dictionary, one model, the model id and an empty model
  // dictionary.
  return chunk_bytes({id, 0, 1, model, 0});
}

Array<u8> chunks(std::initializer_list<std::pair<const char*, Array<u8>>> list)
{
  Array<u8> out;
  for (const auto& [id, content] : list)
    put_chunk(out, id, content);
  return out;
}

TEST(VoxReader, HostileFilesAreRefused)
{
  const Array<u8> good = raw_model_file(2, 2, 2, {{0, 0, 0, 1}});
  // Offsets in `good`: MAIN header at 8, SIZE at 20, XYZI at 44 (count at 56), RGBA at 64.
  struct Case
  {
    const char* name;
    Array<u8> bytes;
    const char* warning;
  };
  std::vector<Case> cases;
  // Copies `good` and overwrites one word: 12 and 16 are MAIN's content and children sizes, 24 and
  // 28 are SIZE's, 32, 36 and 40 are SIZE's x, y and z, and 56 is the XYZI count.
  const auto patched = [&](size_t offset, u32 value)
  {
    Array<u8> bytes = good;
    patch_u32(bytes, offset, value);
    return bytes;
  };
  cases.push_back({"MAIN children beyond the file", patched(16, 0xFFFFFFF0u), "damaged"});
  cases.push_back({"MAIN content beyond the file", patched(12, 0xFFFFFFFFu), "damaged"});
  cases.push_back({"chunk larger than MAIN", patched(24, 0x7FFFFFFFu), "damaged"});
  cases.push_back({"chunk children larger than MAIN", patched(28, 0xFFFFFFFFu), "damaged"});
  cases.push_back({"huge voxel count", patched(56, 0xFFFFFFFFu), "more voxels than it holds"});
  // XYZI content is eight bytes, the count and one voxel, so a count of 2 claims four bytes more
  // than exist.
  cases.push_back({"voxel count one too many", patched(56, 2), "more voxels than it holds"});
  cases.push_back({"zero edge", patched(32, 0), "every edge must be 1 to 256"});
  cases.push_back({"edge of 257", patched(36, 257), "every edge must be 1 to 256"});
  cases.push_back({"huge edge", patched(40, 0xFFFFFFFFu), "every edge must be 1 to 256"});
  {
    Array<u8> bytes = good;
    // Renaming XYZI leaves SIZE followed by an unknown chunk.
    std::memcpy(bytes.data() + 44, "RGBX", 4);
    cases.push_back({"SIZE without XYZI", bytes, "not followed by an XYZI chunk"});
  }
  {
    Array<u8> file;
    put_file(file, chunks({{"SIZE", chunk_bytes({1, 1, 1})}}));
    cases.push_back({"SIZE at the end", file, "has no XYZI chunk"});
  }
  {
    Array<u8> file;
    put_file(file, chunks({{"XYZI", chunk_bytes({0})}, {"RGBA", palette_chunk_content()}}));
    cases.push_back({"XYZI without SIZE", file, "no SIZE chunk before it"});
  }
  {
    Array<u8> file;
    put_file(file, chunks({{"SIZE", chunk_bytes({1, 1})}, {"XYZI", chunk_bytes({0})}}));
    // This SIZE content has eight bytes, one edge short.
    cases.push_back({"short SIZE", file, "fewer than 12 bytes"});
  }
  {
    Array<u8> file;
    put_file(file, chunks({{"RGBA", chunk_bytes({1, 2, 3})}}));
    cases.push_back({"short RGBA", file, "fewer than 1024 bytes"});
  }
  {
    Array<u8> children = chunks({{"RGBA", palette_chunk_content()}});
    // Five bytes follow the last chunk, too few for a 12-byte chunk header.
    children.insert(children.end(), {1, 2, 3, 4, 5});
    Array<u8> file;
    put_file(file, children);
    cases.push_back({"stray bytes in MAIN", file, "stray bytes"});
  }
  {
    // 33 models of 256^3 voxels ask for 528 MiB; nothing is allocated before the refusal.
    Array<u8> children;
    for (int i = 0; i < 33; ++i)
    {
      put_chunk(children, "SIZE", chunk_bytes({256, 256, 256}));
      put_chunk(children, "XYZI", chunk_bytes({0}));
    }
    put_chunk(children, "RGBA", palette_chunk_content());
    Array<u8> file;
    put_file(file, children);
    cases.push_back({"too many voxels", file, "declares more than 512 MiB"});
  }
  const auto with_palette = [&](Array<u8> children)
  {
    put_chunk(children, "RGBA", palette_chunk_content());
    Array<u8> file;
    put_file(file, children);
    return file;
  };
  // Material id 1 claims 2^30 pairs, with no bytes left for any of them.
  cases.push_back({"MATL pair count", with_palette(chunks({{"MATL", chunk_bytes({1, 0x40000000u})}})),
                   "dictionary does not fit"});
  // One pair whose key length of 0xFFFFFFF0 runs far past the single word that follows.
  cases.push_back({"MATL string length",
                   with_palette(chunks({{"MATL", chunk_bytes({1, 1, 0xFFFFFFF0u, 0})}})),
                   "dictionary does not fit"});
  {
    Array<u8> material = chunk_bytes({1});
    put_dictionary(material, {{"_type", "_metal"}, {"_rough", "soft"}});
    cases.push_back(
        {"MATL word for a number", with_palette(chunks({{"MATL", material}})), "not a finite number"});
  }
  {
    Array<u8> material = chunk_bytes({1});
    put_dictionary(material, {{"_type", "_emit"}, {"_flux", "nan"}});
    cases.push_back({"MATL NaN", with_palette(chunks({{"MATL", material}})), "not a finite number"});
  }
  {
    Array<u8> material = chunk_bytes({1});
    // 1e30 × 4^100 is far beyond float range, so the emission would not be finite.
    put_dictionary(material, {{"_type", "_emit"}, {"_emit", "1e30"}, {"_flux", "100"}});
    cases.push_back(
        {"MATL emission overflow", with_palette(chunks({{"MATL", material}})), "not a finite number"});
  }
  const auto model_pair = [](Array<u8>& children)
  {
    put_chunk(children, "SIZE", chunk_bytes({1, 1, 1}));
    put_chunk(children, "XYZI", chunk_bytes({0}));
  };
  // Builds one empty model, then the given node chunks, then RGBA last through with_palette.
  const auto scene = [&](std::initializer_list<std::pair<const char*, Array<u8>>> list)
  {
    Array<u8> children;
    model_pair(children);
    const Array<u8> nodes = chunks(list);
    children.insert(children.end(), nodes.begin(), nodes.end());
    return with_palette(children);
  };
  // The node claims 0x7FFFFFFF frames, while transform_node writes only four.
  cases.push_back({"frame count",
                   scene({{"nTRN", transform_node(0, 1, 0x7FFFFFFFu)}, {"nSHP", shape_node(1, 0)}}),
                   "more frames than it holds"});
  // Id 0 with an empty dictionary claims 2^29 children, but only one child id is present.
  cases.push_back({"group child count", scene({{"nGRP", chunk_bytes({0, 0, 0x20000000u, 1})}}),
                   "more children than it holds"});
  cases.push_back({"shape without models", scene({{"nSHP", chunk_bytes({0, 0, 0})}}), "lists 0 models"});
  cases.push_back({"shape model count", scene({{"nSHP", chunk_bytes({0, 0, 0xFFFFFFFFu, 0, 0})}}), "nSHP"});
  cases.push_back({"dangling child", scene({{"nTRN", transform_node(0, 7)}, {"nSHP", shape_node(1, 0)}}),
                   "missing child 7"});
  cases.push_back({"missing model", scene({{"nTRN", transform_node(0, 1)}, {"nSHP", shape_node(1, 3)}}),
                   "shows model 3 of 1"});
  cases.push_back(
      {"duplicate id", scene({{"nTRN", transform_node(0, 1)}, {"nSHP", shape_node(0, 0)}}), "used twice"});
  cases.push_back(
      {"cycle", scene({{"nTRN", transform_node(0, 1)}, {"nGRP", group_node(1, {0})}}), "form a cycle"});
  // Group 1 lists itself under transform 0, so node 1 has two parents, 0 and itself, which is the
  // fault this case expects.
  cases.push_back(
      {"self",
       scene({{"nTRN", transform_node(0, 1)}, {"nGRP", group_node(1, {1})}, {"nSHP", shape_node(2, 0)}}),
       "more than one parent"});
  cases.push_back({"shared child",
                   scene({{"nGRP", group_node(0, {1, 2})},
                          {"nTRN", transform_node(1, 3)},
                          {"nTRN", transform_node(2, 3)},
                          {"nSHP", shape_node(3, 0)}}),
                   "more than one parent"});

  for (const Case& c : cases)
  {
    SCOPED_TRACE(c.name);
    LogMark log;
    VoxContent content;
    EXPECT_FALSE(read(c.bytes, all_parts, content));
    EXPECT_TRUE(log.warned(c.warning)) << log.joined_warnings();
    // A refused file must leave models, nodes and materials all empty.
    EXPECT_TRUE(content.models.empty() && content.nodes.empty() && content.materials.empty());
  }
}

TEST(VoxReader, PartsNotAskedForAreNotChecked)
{
  // A broken dictionary in a chunk the caller did not ask for does not cost the models.
  Array<u8> extra;
  put_chunk(extra, "MATL", chunk_bytes({1, 0x40000000u}));
  // nGRP claims 2^29 children and LAYR a huge count. The read still succeeds while only models and
  // palette are asked for.
  put_chunk(extra, "nGRP", chunk_bytes({0, 0, 0x20000000u}));
  put_chunk(extra, "LAYR", chunk_bytes({0, 0, 0xFFFFFFFFu}));
  const Array<u8> bytes = raw_model_file(1, 1, 1, {{0, 0, 0, 1}}, extra);
  VoxContent content;
  EXPECT_TRUE(read(bytes, VoxParts::models | VoxParts::palette, content));
  EXPECT_EQ(content.models.size(), 1u);
  // Asking for materials brings the broken MATL into the checks, and the read fails.
  EXPECT_FALSE(read(bytes, VoxParts::models | VoxParts::palette | VoxParts::materials, content));
}

TEST(VoxReader, VoxelsOutsideTheirModelAreSkipped)
{
  // In a 2 × 2 × 2 model, x = 2, y = 5 and z = 200 are each out of range, so only the first voxel
  // is kept.
  const Array<u8> bytes = raw_model_file(2, 2, 2, {{0, 0, 0, 3}, {2, 0, 0, 4}, {0, 5, 0, 4}, {0, 0, 200, 4}});
  LogMark log;
  VoxContent content;
  ASSERT_TRUE(read(bytes, VoxParts::models | VoxParts::palette, content));
  EXPECT_TRUE(log.warned("places 3 voxels of model 0 outside the model")) << log.joined_warnings();
  u32 solid = 0;
  for (u8 voxel : content.models[0].voxels)
    solid += voxel != 0;
  EXPECT_EQ(solid, 1u);
  // File (0, 0, 0) becomes engine x = 2 - 1 - 0 = 1, which is index 1.
  EXPECT_EQ(content.models[0].voxels[1], 3);
}

TEST(VoxReader, MissingFileWarns)
{
  LogMark log;
  VoxContent content;
  EXPECT_FALSE(read_vox("media/voxels/no_such_model_anywhere.vox", all_parts, content));
  EXPECT_TRUE(log.warned("Failed to locate '.vox' file!"));
}

// ---- The sample models and a mutation run over them ----

std::vector<Array<u8>> sample_files()
{
  std::vector<Array<u8>> files;
  // Samples come from the base data package under the sample data folder. The next test treats an
  // empty entry as a file that was never generated.
  const std::string folder = std::string(LUMBRA_SAMPLE_DATA_DIR) + "/base/media/voxels/";
  for (const char* name : {"terrain.vox", "tree.vox", "house.vox", "scene.vox", "beacon.vox"})
  {
    const std::string text = Lumbra::Test::read_file(folder + name);
    files.emplace_back(text.begin(), text.end());
  }
  return files;
}

TEST(VoxReader, SampleModelsReadCleanly)
{
  const std::vector<Array<u8>> files = sample_files();
  // Model counts follow the order of sample_files: terrain, tree, house, scene, beacon.
  const u32 expected_models[] = {1, 1, 1, 3, 4};
  size_t total = 0;
  for (size_t i = 0; i < files.size(); ++i)
  {
    SCOPED_TRACE(i);
    ASSERT_FALSE(files[i].empty()) << "run lumbra-voxgen data/sample/base/media/voxels";
    total += files[i].size();
    LogMark log;
    VoxContent content;
    ASSERT_TRUE(read(files[i], all_parts, content));
    EXPECT_TRUE(log.warnings().empty()) << log.joined_warnings();
    EXPECT_EQ(content.models.size(), expected_models[i]);
    EXPECT_EQ(content.materials.size(), 256u);
  }
  // The five samples together must stay under 400 KiB.
  EXPECT_LT(total, 400u * 1024u);

  // The house's window glows: its palette entry has an emissive material.
  VoxContent house;
  ASSERT_TRUE(read(files[2], all_parts, house));
  bool glowing_voxel = false;
  for (u8 voxel : house.models[0].voxels)
    glowing_voxel |= voxel != 0 && house.materials[voxel - 1].emission > 0.0f;
  EXPECT_TRUE(glowing_voxel);

  VoxContent scene;
  ASSERT_TRUE(read(files[3], all_parts, scene));
  // The sample scene must have at least ten nodes, including a group and a transform that turns.
  EXPECT_GE(scene.nodes.size(), 10u);
  bool group = false, turned = false;
  for (const VoxSceneNode& node : scene.nodes)
  {
    group |= node.type == VoxNodeType::group;
    turned |= node.rotation != glm::quat(1, 0, 0, 0);
  }
  EXPECT_TRUE(group && turned);
}

// Offsets of chunk headers below MAIN: the first sixteen and every sixteenth after them, which
// reaches every kind of chunk the sample files hold without repeating 256 MATL chunks.
std::vector<size_t> chunk_offsets(const Array<u8>& file)
{
  std::vector<size_t> offsets;
  // Skips the 8-byte file header and MAIN's 12-byte header to reach MAIN's first child, and stops
  // once a full 12-byte header no longer fits.
  size_t position = 20;
  for (size_t index = 0; position + 12 <= file.size(); ++index)
  {
    if (index < 16 || index % 16 == 0)
      offsets.push_back(position);
    u32 content = 0, children = 0;
    std::memcpy(&content, file.data() + position + 4, 4);
    std::memcpy(&children, file.data() + position + 8, 4);
    // Moves past the header, content and children, so only MAIN's direct children are visited and
    // nested chunks are skipped whole.
    position += 12 + size_t(content) + children;
  }
  return offsets;
}

TEST(VoxReader, MutatedFilesNeverReadOutOfBounds)
{
  std::vector<Array<u8>> files = sample_files();
  // Plus a file with every chunk kind the reader knows.
  {
    VoxContent content;
    content.models.push_back(random_model({4, 3, 5}, 7));
    content.has_palette = true;
    content.materials.resize(3);
    content.materials[2].transparent = true;
    // Fields are in the order type, id, name, children, translation, rotation, model. The chain
    // root → group → turned → shape covers nTRN, nGRP and nSHP, and the quarter turn about engine
    // Y gives a rotation other than the identity.
    VoxSceneNode root{VoxNodeType::transform, 0, "root", {}, {1, 2, 3}, glm::quat(1, 0, 0, 0), 0};
    root.children.push_back(1);
    VoxSceneNode group{VoxNodeType::group, 1, "", {}, {}, glm::quat(1, 0, 0, 0), 0};
    group.children.push_back(2);
    VoxSceneNode turned{VoxNodeType::transform,
                        2,
                        "",
                        {},
                        {0, 4, 0},
                        glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0)),
                        0};
    turned.children.push_back(3);
    VoxSceneNode shape{VoxNodeType::shape, 3, "", {}, {}, glm::quat(1, 0, 0, 0), 0};
    content.nodes = {root, group, turned, shape};
    Array<u8> bytes;
    ASSERT_TRUE(write_vox(content, bytes));
    files.push_back(bytes);
  }

  // Uses the same xorshift as random_model, seeded with a fixed nonzero value so the run repeats
  // exactly.
  u32 state = 0x9E3779B9u;
  const auto next = [&]()
  {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  };
  u32 accepted = 0, runs = 0;
  const auto attempt = [&](const Array<u8>& bytes)
  {
    VoxContent content;
    // Only acceptances are counted: the test passes by every read returning, not by any result it
    // gives.
    accepted += read(bytes, all_parts, content);
    ++runs;
  };
  // The hostile words are all bits set, the largest signed value, one past the 256 edge limit, and
  // zero.
  const u32 huge[] = {0xFFFFFFFFu, 0x7FFFFFFFu, 257u, 0u};
  for (const Array<u8>& file : files)
  {
    // Truncations at and around every chunk boundary.
    for (size_t offset : chunk_offsets(file))
      for (size_t cut : {offset - 1, offset, offset + 4, offset + 12, offset + 13})
        if (cut < file.size())
          attempt(Array<u8>(file.begin(), file.begin() + cut));
    // Size fields and the first content words of every chunk set to hostile values.
    for (size_t offset : chunk_offsets(file))
      for (size_t field = 4; field <= 16; field += 4)
        for (u32 value : huge)
          if (offset + field + 4 <= file.size())
          {
            // Offsets 4 and 8 past a chunk header are its content and children sizes; 12 and 16
            // are its first two content words.
            Array<u8> bytes = file;
            patch_u32(bytes, offset + field, value);
            attempt(bytes);
          }
    // Random bit flips, one to eight at a time.
    for (int round = 0; round < 200; ++round)
    {
      Array<u8> bytes = file;
      // Makes one to eight flips, each toggling one random bit of one random byte.
      const u32 flips = 1 + next() % 8;
      for (u32 f = 0; f < flips; ++f)
        bytes[next() % bytes.size()] ^= static_cast<u8>(1u << (next() % 8));
      attempt(bytes);
    }
  }
  // The bound keeps the run from silently shrinking if chunk_offsets finds fewer chunks.
  EXPECT_GT(runs, 2000u);
  EXPECT_GT(accepted, 0u); // some flips land in voxel data and leave a valid file
}
} // namespace
