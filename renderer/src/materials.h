// Material passes and materials. A material pass ("config/material_pass_config.json") binds two
// GPU programs, the fixed pipeline states, a vertex layout and a named resource set to one mesh
// step of the renderer configuration; a material (resource type "Material", ".material.json"
// files in "managers/materials/") is a named list of material passes with two per-material
// uniform slots. Main thread only.
#pragma once
#include "core/component_storage.h"
#include "core/memory.h"
#include "core/name.h"
#include "core/ref.h"
#include "core/types.h"
#include "renderer/src/resources_gpu_program.h"

#include <string>

namespace Lumbra::Renderer
{
// One entry of a resource set: ["Buffer", buffer, binding, stage] or ["Image", image, binding,
// stage, sampler].
struct MaterialResourceEntry
{
  u8 kind = 0;  // 1 buffer, 0 image
  u8 stage = 0; // GPU program stage: 0 vertex, 1 fragment, 3 compute
  u8 sampler = 0;
  Core::Name resource;
  Core::Name binding;
};

struct MaterialResourceSet
{
  Core::Name name;
  Core::Array<MaterialResourceEntry> entries;
};

struct MaterialPass
{
  Core::Name name;
  Core::Name render_step; // "renderPass": the mesh step whose render pass the pipeline uses
  Core::Ref pipeline;
  Core::Ref layout;
  i32 resource_set = -1; // index into the resource sets, -1 for none
  // The merged set-0 resources of both programs; automatic uniform blocks named by the resource
  // set are dynamic uniform buffers here.
  Core::Array<ReflectedResource> resources;
};
} // namespace Lumbra::Renderer

namespace Lumbra::Renderer::Materials
{
constexpr u32 max_material_passes = 255; // addressed by an unsigned byte

// Logs "Initializing Material Manager..." and registers the resource type "Material".
void init_material_manager();
bool is_initialized();
// Releases every material (and its slots), the material passes and their pipelines (deferred).
void shutdown_material_manager();

// ---- Material pass configuration ----

// (Re)loads "config/material_pass_config.json" through the data sources; replaces all material
// passes and resource sets and re-registers the materials. Returns false when the file is missing
// or does not parse (the material passes are then empty).
bool load_material_pass_config();
bool load_material_pass_config_from(const void* bytes, size_t size);
// How many times the material passes were replaced (draws rebuild their state when it moves).
u32 material_pass_generation();
u32 material_pass_count();
i32 find_material_pass(Core::Name name); // -1 when unknown
const MaterialPass* get_material_pass(u32 index);
const MaterialResourceSet* get_resource_set(i32 index);
// The configuration's "name" ("" before the first load).
const std::string& get_material_pass_config_name();

// ---- Materials ----

Core::Ref find(Core::Name name);                                        // invalid when unknown
const Core::Array<Core::Name>* get_material_passes(Core::Ref material); // null when stale
// The "default" material (invalid when there is none).
Core::Ref get_default();
// Creates (or, for an existing name, updates) a material and registers it.
Core::Ref create_material(Core::Name name, const Core::Array<Core::Name>& material_passes,
                          Core::Name data_source = Core::Name());
// Removes the material and returns its slots.
void destroy_material(Core::Ref material);
bool is_live(Core::Ref material);
Core::Name get_name(Core::Ref material);
u64 get_uuid(Core::Ref material);
Core::Name get_data_source(Core::Ref material);
// Byte offsets into "_PerMaterialUniformBuffer" (first: fragment stage, second: other stages);
// Uniforms::no_offset when the material holds no slot.
u32 get_slot(Core::Ref material, u32 which);
u32 get_num_active();
Core::ComponentStorage& get_storage();

// Every ".material.json" of "managers/materials/" (start-up).
void load_all();
// Loads one material file's document; invalid when it has no usable name.
Core::Ref load_material_from(const void* bytes, size_t size, Core::Name data_source);
// Writes every material into "<folder>/managers/materials/<name>.material.json" (temporary file
// renamed over the old one); false when a file could not be written.
bool save_all(const char* data_source_folder);
// Gives every material fresh slots (returning the ones it held) and uploads its blocks.
void register_materials();
} // namespace Lumbra::Renderer::Materials
