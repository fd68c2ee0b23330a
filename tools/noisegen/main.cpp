// lumbra-noisegen: writes the curl-noise field the particle simulation samples, a 3D DDS texture
// of N x N x N texels in R8G8B8A8_SNORM (DX10 header). xyz is the curl of a vector potential made
// of three tileable 3D gradient noises, so the field has no divergence and particles swirl
// instead of gathering; w is the field's magnitude. The field tiles: texel N is texel 0 again on
// every axis. The same size and seed always give the same bytes. Problems go to standard error;
// the exit code is 0 on success, 1 when the file could not be written and 2 for a command line it
// does not understand.
#include "core/platform/files.h"
#include "renderer/src/dds_reader.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace Lumbra;

constexpr int exit_failed = 1;
constexpr int exit_usage = 2;
constexpr u32 default_size = 32;
constexpr u32 min_size = 4;
constexpr u32 max_size = 256;
constexpr u64 default_seed = 1;
// Lattice cells across the tile for the first octave; the second has twice as many.
constexpr u32 base_period = 4;

constexpr const char* usage_text =
    "Usage:\n"
    "  lumbra-noisegen OUTPUT.dds [--size N] [--seed S]\n"
    "  lumbra-noisegen --help\n"
    "\n"
    "Writes a tileable, divergence-free curl-noise field as a 3D DDS texture (DX10 header,\n"
    "R8G8B8A8_SNORM) of N x N x N texels: xyz the field scaled so its largest component is 127, w its\n"
    "magnitude (127 at the strongest texel). N is 4 to 256 (default 32); S is an unsigned 64-bit seed\n"
    "(default 1). The file is written to OUTPUT.dds.tmp and renamed into place.\n"
    "\n"
    "Exit codes: 0 success, 1 the file could not be written, 2 the command line was not understood.\n";

int usage_error(const std::string& message)
{
  std::fprintf(stderr, "lumbra-noisegen: %s\n\n%s", message.c_str(), usage_text);
  return exit_usage;
}

bool parse_unsigned(const char* text, u64& value)
{
  if (!text || !*text || *text == '-' || *text == '+')
    return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long parsed = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0')
    return false;
  value = parsed;
  return true;
}

// SplitMix64: the seed's stream of well-mixed 64-bit values.
u64 next_random(u64& state)
{
  u64 z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Gradient noise over a lattice that wraps every `period` cells, with its analytic gradient.
struct GradientNoise
{
  u8 permutation[256];
  u32 period = 1;

  void seed(u64 seed, u32 lattice_period)
  {
    period = lattice_period;
    for (u32 i = 0; i < 256; ++i)
      permutation[i] = u8(i);
    u64 state = seed;
    for (u32 i = 255; i > 0; --i)
      std::swap(permutation[i], permutation[next_random(state) % (i + 1)]);
  }

  // The gradient of lattice point (x, y, z), wrapped: one of the twelve cube edge directions.
  void gradient(i32 x, i32 y, i32 z, float g[3]) const
  {
    static constexpr float edges[12][3] = {{1, 1, 0}, {-1, 1, 0}, {1, -1, 0}, {-1, -1, 0},
                                           {1, 0, 1}, {-1, 0, 1}, {1, 0, -1}, {-1, 0, -1},
                                           {0, 1, 1}, {0, -1, 1}, {0, 1, -1}, {0, -1, -1}};
    const u32 p = period;
    const u32 wx = u32(((x % i32(p)) + i32(p)) % i32(p));
    const u32 wy = u32(((y % i32(p)) + i32(p)) % i32(p));
    const u32 wz = u32(((z % i32(p)) + i32(p)) % i32(p));
    const u32 hash = permutation[(permutation[(permutation[wx & 255] + wy) & 255] + wz) & 255];
    const float* e = edges[hash % 12];
    g[0] = e[0];
    g[1] = e[1];
    g[2] = e[2];
  }

  // The noise's gradient at point p (lattice units); the value itself is not needed.
  void derivative(const double p[3], double out[3]) const
  {
    i32 cell[3];
    double f[3], u[3], du[3];
    for (int k = 0; k < 3; ++k)
    {
      const double floor_value = std::floor(p[k]);
      cell[k] = i32(floor_value);
      f[k] = p[k] - floor_value;
      // Quintic fade 6t^5 - 15t^4 + 10t^3 and its derivative 30t^4 - 60t^3 + 30t^2.
      u[k] = f[k] * f[k] * f[k] * (f[k] * (f[k] * 6.0 - 15.0) + 10.0);
      du[k] = 30.0 * f[k] * f[k] * (f[k] * (f[k] - 2.0) + 1.0);
    }
    out[0] = out[1] = out[2] = 0.0;
    for (u32 corner = 0; corner < 8; ++corner)
    {
      const int c[3] = {int(corner & 1), int((corner >> 1) & 1), int((corner >> 2) & 1)};
      float g[3];
      gradient(cell[0] + c[0], cell[1] + c[1], cell[2] + c[2], g);
      double d[3], w[3], dw[3];
      for (int k = 0; k < 3; ++k)
      {
        d[k] = f[k] - c[k];
        w[k] = c[k] ? u[k] : 1.0 - u[k];
        dw[k] = c[k] ? du[k] : -du[k];
      }
      const double value = g[0] * d[0] + g[1] * d[1] + g[2] * d[2];
      const double weight = w[0] * w[1] * w[2];
      out[0] += weight * g[0] + value * dw[0] * w[1] * w[2];
      out[1] += weight * g[1] + value * w[0] * dw[1] * w[2];
      out[2] += weight * g[2] + value * w[0] * w[1] * dw[2];
    }
  }
};

// The curl of the potential (noise a, noise b, noise c) at every texel, two octaves.
std::vector<float> curl_field(u32 size, u64 seed)
{
  GradientNoise potential[2][3];
  for (u32 octave = 0; octave < 2; ++octave)
    for (u32 axis = 0; axis < 3; ++axis)
      potential[octave][axis].seed(seed * 6 + octave * 3 + axis, base_period << octave);
  std::vector<float> field(size_t(size) * size * size * 3);
  for (u32 z = 0; z < size; ++z)
    for (u32 y = 0; y < size; ++y)
      for (u32 x = 0; x < size; ++x)
      {
        double curl[3] = {0.0, 0.0, 0.0};
        for (u32 octave = 0; octave < 2; ++octave)
        {
          // Texel N lands on lattice point `period`, which wraps to 0: the tile repeats.
          const double scale = double(base_period << octave) / double(size);
          const double p[3] = {x * scale, y * scale, z * scale};
          double d[3][3]; // d[i][k]: derivative of potential component i along axis k
          for (u32 axis = 0; axis < 3; ++axis)
            potential[octave][axis].derivative(p, d[axis]);
          // Derivatives per lattice unit; the finer octave weighs half.
          const double amplitude = octave == 0 ? 1.0 : 0.5;
          curl[0] += amplitude * (d[2][1] - d[1][2]);
          curl[1] += amplitude * (d[0][2] - d[2][0]);
          curl[2] += amplitude * (d[1][0] - d[0][1]);
        }
        float* out = &field[((size_t(z) * size + y) * size + x) * 3];
        for (int k = 0; k < 3; ++k)
          out[k] = float(curl[k]);
      }
  return field;
}

int8_t to_snorm8(double value)
{
  return int8_t(std::lround(std::clamp(value, -1.0, 1.0) * 127.0));
}

std::vector<u8> encode(const std::vector<float>& field)
{
  const size_t texels = field.size() / 3;
  double largest_component = 0.0, largest_length = 0.0;
  for (size_t t = 0; t < texels; ++t)
  {
    const float* v = &field[t * 3];
    largest_component = std::max(
        {largest_component, double(std::fabs(v[0])), double(std::fabs(v[1])), double(std::fabs(v[2]))});
    largest_length =
        std::max(largest_length, std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]));
  }
  if (largest_component <= 0.0)
    largest_component = largest_length = 1.0;
  std::vector<u8> texel_bytes(texels * 4);
  for (size_t t = 0; t < texels; ++t)
  {
    const float* v = &field[t * 3];
    const double length = std::sqrt(double(v[0]) * v[0] + double(v[1]) * v[1] + double(v[2]) * v[2]);
    const int8_t bytes[4] = {to_snorm8(v[0] / largest_component), to_snorm8(v[1] / largest_component),
                             to_snorm8(v[2] / largest_component), to_snorm8(length / largest_length)};
    std::memcpy(&texel_bytes[t * 4], bytes, 4);
  }
  return texel_bytes;
}
} // namespace

int main(int argc, char** argv)
{
  const char* output = nullptr;
  u64 size = default_size;
  u64 seed = default_seed;
  for (int i = 1; i < argc; ++i)
  {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h")
    {
      std::fputs(usage_text, stdout);
      return 0;
    }
    if (argument == "--size" || argument == "--seed")
    {
      if (i + 1 >= argc)
        return usage_error(argument + " needs a value.");
      u64 value = 0;
      if (!parse_unsigned(argv[++i], value))
        return usage_error(std::string("'") + argv[i] + "' is no unsigned number for " + argument + ".");
      if (argument == "--size" && (value < min_size || value > max_size))
        return usage_error("the size must be from " + std::to_string(min_size) + " to " +
                           std::to_string(max_size) + ", not " + std::to_string(value) + ".");
      (argument == "--size" ? size : seed) = value;
      continue;
    }
    if (argument.size() > 1 && argument[0] == '-')
      return usage_error("unknown option '" + argument + "'.");
    if (output)
      return usage_error("only one output file can be written, '" + argument + "' is a second.");
    output = argv[i];
  }
  if (!output)
    return usage_error("no output file given.");

  const std::vector<u8> texels = encode(curl_field(u32(size), seed));
  Renderer::DdsWriteDescription description;
  description.format = VK_FORMAT_R8G8B8A8_SNORM;
  description.width = description.height = description.depth = u32(size);
  description.force_dx10 = true;
  Core::Array<u8> file;
  if (!Renderer::write_dds(description, texels.data(), texels.size(), file))
  {
    std::fprintf(stderr, "lumbra-noisegen: the DDS writer refused a %ux%ux%u R8G8B8A8_SNORM volume.\n",
                 u32(size), u32(size), u32(size));
    return exit_failed;
  }
  if (!Core::Platform::create_parent_folder(output) ||
      !Core::Platform::write_file_atomically(output, file.data(), file.size()))
  {
    std::fprintf(stderr, "lumbra-noisegen: could not write '%s'.\n", output);
    return exit_failed;
  }
  std::fprintf(stdout, "Wrote '%s' (%ux%ux%u, seed %llu).\n", output, u32(size), u32(size), u32(size),
               static_cast<unsigned long long>(seed));
  return 0;
}
