// Writing MagicaVoxel ".vox" bytes: a high-level writer that turns engine-side content (models in
// engine axes, palette words, materials, a scene graph in engine axes) back into a file the
// reader and MagicaVoxel accept, and the low-level chunk builder it is made of, open to tools and
// tests that need files no editor would write (wrong sizes, missing chunks, huge counts).
#pragma once
#include "core/memory.h"
#include "core/types.h"
#include "core/voxels/vox_reader.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace Lumbra::Core::Voxels
{
using VoxDictionary = Array<std::pair<std::string, std::string>>;

// ---- Chunk builder: every integer little-endian, appended to `out` ----

void put_u32(Array<u8>& out, u32 value);
void put_string(Array<u8>& out, std::string_view text);
void put_dictionary(Array<u8>& out, const VoxDictionary& dictionary);
void put_dictionary(Array<u8>& out,
                    std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);
// "VOX " and the version.
void put_header(Array<u8>& out, u32 version = 150);
// A chunk with its true content and children sizes.
void put_chunk(Array<u8>& out, const char* id, const Array<u8>& content, const Array<u8>& children = {});
// A chunk whose size fields say whatever the caller wants, whatever follows.
void put_chunk_raw(Array<u8>& out, const char* id, u32 content_size, u32 children_size,
                   const Array<u8>& content, const Array<u8>& children = {});
// Overwrites four bytes at `offset` (which must lie inside `bytes`).
void patch_u32(Array<u8>& bytes, size_t offset, u32 value);
// A whole file: the header and a MAIN chunk around `children`.
void put_file(Array<u8>& out, const Array<u8>& children, u32 version = 150);

// ---- Conversions between engine values and the file's ----

// The "_r" byte of a rotation in engine axes; false when the rotation is not a multiple of 90
// degrees about the axes.
bool rotation_to_byte(const glm::quat& rotation, u8& byte);
// A MATL dictionary that reads back as `material` (within what the format keeps: a transparent
// material reads back as glass, with metalness 1; an emissive one loses metalness and roughness).
VoxDictionary material_dictionary(const VoxMaterial& material);

// ---- The writer ----

struct VoxWriteOptions
{
  u32 version = 150;
  bool palette = true; // write "RGBA" from content.palette
  // When not empty these go out as the MATL chunks instead of content.materials.
  Array<VoxDictionary> material_dictionaries;
};

// Models (SIZE/XYZI pairs), the palette, materials and the scene graph of `content` as a file.
// False (with a warning) when something cannot be written: a model of more than 256 voxels on an
// axis or without voxels array of the right size, or a node rotation that no "_r" byte encodes.
bool write_vox(const VoxContent& content, Array<u8>& out, const VoxWriteOptions& options = {});
// Replaces the file at `path` with the bytes atomically, creating missing folders; false (logged)
// on failure, with the old file left whole.
bool save_vox_file(const char* path, const Array<u8>& bytes);
} // namespace Lumbra::Core::Voxels
