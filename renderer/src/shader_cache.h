// The shader cache: "shader_cache.json" (program cache name -> djb2 hash of the preprocessed
// source) and one ".lbsc" file of optimised SPIR-V words per program. Read from "media/shaders/"
// through the data sources, written into "base/media/shaders/" through a temporary file renamed
// into place. Code read back is checked before anyone builds a shader module from it. Main thread.
#pragma once
#include "core/memory.h"
#include "core/types.h"

namespace Lumbra::Renderer::ShaderCache
{
constexpr const char* read_folder = "media/shaders/";
constexpr const char* write_folder = "base/media/shaders/";
constexpr const char* index_file_name = "shader_cache.json";
constexpr const char* code_extension = ".lbsc";

// Replaces the in-memory index with "media/shaders/shader_cache.json". A missing file gives an
// empty index; a damaged one is warned about and gives an empty index (everything recompiles);
// members whose value is not an unsigned 32-bit number are skipped.
void load_index();
void clear_index();
// The stored hash of a cache name; false when there is none.
bool find_hash(const char* cache_name, u32& hash);
void set_hash(const char* cache_name, u32 hash);
u32 index_size();
// Writes the whole index to "base/media/shaders/shader_cache.json". False (warned) on failure.
bool save_index();

// Writes the words (little-endian, nothing else) to "base/media/shaders/<cache name>.lbsc".
bool write_code(const char* cache_name, const u32* words, size_t count);
// Loads "<cache name>.lbsc" through the data sources into `words` when the file exists and holds
// valid SPIR-V; otherwise warns and leaves `words` as it was.
bool read_code(const char* cache_name, Core::Array<u32>& words);

// A module Vulkan can be given: at least a header, the SPIR-V magic, and the validator's approval
// for the Vulkan 1.2 environment. `reason` (optional) receives why not.
bool is_valid_spirv(const u32* words, size_t count, const char** reason = nullptr);
} // namespace Lumbra::Renderer::ShaderCache
