// The bindless arrays every pipeline shares as descriptor sets 1 to 4: sampled images, storage
// images, storage buffers and samplers. Resources travel to programs as indices into these arrays.
// Vertex programs see only the storage buffers: they define BINDLESS_VERTEX_STAGE before including.
#ifndef LUMBRA_BINDLESS_GLSL
#define LUMBRA_BINDLESS_GLSL

#extension GL_EXT_nonuniform_qualifier : require

#ifndef BINDLESS_VERTEX_STAGE
// Set 1: "Global Images".
layout(set = 1, binding = 0) uniform texture2D global_images[];

// Set 2: "Global Images (Storage)". Storage images need a format in the declaration; a program
// that writes them defines BINDLESS_STORAGE_IMAGE_FORMAT (for example rgba16f) before including.
#ifdef BINDLESS_STORAGE_IMAGE_FORMAT
layout(set = 2, binding = 0, BINDLESS_STORAGE_IMAGE_FORMAT) uniform image2D global_storage_images[];
#endif
#endif

// Set 3: "Global Storage Buffers", seen as words so any layout can be decoded by hand.
layout(set = 3, binding = 0, std430) readonly buffer GlobalBufferWords
{
  uint words[];
} global_buffers[];

#ifndef BINDLESS_VERTEX_STAGE
// Set 4: "Global Samplers".
layout(set = 4, binding = 0) uniform sampler global_samplers[];
#endif

uint read_buffer_word(uint buffer_index, uint word_index)
{
  return global_buffers[nonuniformEXT(buffer_index)].words[word_index];
}

uint read_buffer_byte(uint buffer_index, uint byte_offset)
{
  return (global_buffers[nonuniformEXT(buffer_index)].words[byte_offset >> 2] >> ((byte_offset & 3u) * 8u)) & 0xFFu;
}

#ifndef BINDLESS_VERTEX_STAGE
vec4 sample_global_image(uint image_index, uint sampler_index, vec2 uv)
{
  return texture(sampler2D(global_images[nonuniformEXT(image_index)], global_samplers[nonuniformEXT(sampler_index)]),
                 uv);
}
#endif

#endif
