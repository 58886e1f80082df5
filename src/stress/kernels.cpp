#include "stress/kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numbers>

namespace stress {
namespace {

// ---- Random numbers from a seed: SplitMix64, whose every output is a bijective mix of a
// counter, so that any element can also be derived from its index alone.

constexpr uint64_t kGoldenGamma = 0x9E3779B97F4A7C15ull;

constexpr uint64_t Mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() { return Mix64(state_ += kGoldenGamma); }
  // Uniform in [lo, hi).
  double Uniform(double lo, double hi) {
    constexpr double kUnit = 0x1.0p-53;  // 53 random bits make a double in [0, 1)
    return lo + (hi - lo) * static_cast<double>(Next() >> 11) * kUnit;
  }

 private:
  uint64_t state_;
};

// Seeds of the parts of one round, apart from each other.
uint64_t PartSeed(uint64_t seed, uint64_t part) {
  return Mix64(seed ^ Mix64(part));
}

// ---- Transforms.

constexpr size_t kVertices = 8192;
constexpr size_t kChainLength = 64;
constexpr double kCoordinateRange = 100.0;
// Scales near 1 keep the chain's product of 64 of them within a few orders of magnitude.
constexpr double kMinScale = 0.8;
constexpr double kMaxScale = 1.25;
// Bounds of the rounding: each of the chain's 64 steps (and the composite's 64 products) adds
// a few units in the last place, relative to the vertex's length; the bounds leave a margin of
// a few hundred over that and still catch a wrong bit in the upper two thirds of a mantissa.
constexpr double kDoubleTolerance = 1e-11;
constexpr double kFloatTolerance = 1e-4;

using Mat3 = std::array<double, 9>;  // row by row
using Mat3f = std::array<float, 9>;

struct Chain {
  std::vector<Mat3> rotations;
  std::vector<Mat3f> rotationsF;
  std::vector<double> scales;
};

// The rotation by `angle` about the unit vector `a` (Rodrigues' formula).
Mat3 Rotation(const Vec3& a, double angle) {
  const double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
  return {t * a.x * a.x + c,       t * a.x * a.y - s * a.z, t * a.x * a.z + s * a.y,
          t * a.x * a.y + s * a.z, t * a.y * a.y + c,       t * a.y * a.z - s * a.x,
          t * a.x * a.z - s * a.y, t * a.y * a.z + s * a.x, t * a.z * a.z + c};
}

double Length(const Vec3& v) {
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

double Distance(const Vec3& a, const Vec3& b) {
  return Length(Vec3{a.x - b.x, a.y - b.y, a.z - b.z});
}

Vec3 Apply(const Mat3& m, const Vec3& v) {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
          m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

// A rotation's inverse is its transpose.
Vec3 ApplyTransposed(const Mat3& m, const Vec3& v) {
  return {m[0] * v.x + m[3] * v.y + m[6] * v.z, m[1] * v.x + m[4] * v.y + m[7] * v.z,
          m[2] * v.x + m[5] * v.y + m[8] * v.z};
}

Vec3f ApplyF(const Mat3f& m, const Vec3f& v) {
  return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
          m[6] * v.x + m[7] * v.y + m[8] * v.z};
}

Mat3 Product(const Mat3& a, const Mat3& b) {
  Mat3 p{};
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c)
      p[r * 3 + c] = a[r * 3] * b[c] + a[r * 3 + 1] * b[3 + c] + a[r * 3 + 2] * b[6 + c];
  return p;
}

std::vector<Vec3> Vertices(uint64_t seed) {
  Random random(PartSeed(seed, 1));
  std::vector<Vec3> v(kVertices);
  for (Vec3& p : v) {
    p.x = random.Uniform(-kCoordinateRange, kCoordinateRange);
    p.y = random.Uniform(-kCoordinateRange, kCoordinateRange);
    p.z = random.Uniform(-kCoordinateRange, kCoordinateRange);
  }
  return v;
}

Chain MakeChain(uint64_t seed) {
  Random random(PartSeed(seed, 2));
  Chain chain;
  for (size_t k = 0; k < kChainLength; ++k) {
    // A direction uniform on the sphere: a height and an angle around the axis.
    const double z = random.Uniform(-1, 1);
    const double around = random.Uniform(0, 2 * std::numbers::pi);
    const double r = std::sqrt(1 - z * z);
    const Mat3 m = Rotation(Vec3{r * std::cos(around), r * std::sin(around), z},
                            random.Uniform(0, 2 * std::numbers::pi));
    Mat3f f{};
    std::transform(m.begin(), m.end(), f.begin(), [](double d) { return static_cast<float>(d); });
    chain.rotations.push_back(m);
    chain.rotationsF.push_back(f);
    chain.scales.push_back(random.Uniform(kMinScale, kMaxScale));
  }
  return chain;
}

Vec3 Scaled(const Vec3& v, double s) {
  return {v.x * s, v.y * s, v.z * s};
}

Vec3 Divided(const Vec3& v, double s) {
  return {v.x / s, v.y / s, v.z / s};
}

// A bound that NaN fails too (every comparison with NaN is false).
bool Within(double error, double bound) {
  return error <= bound;
}

std::string Element(const char* what, size_t i) {
  return std::string(what) + " " + std::to_string(i);
}

// ---- Lighting.

constexpr size_t kPixels = size_t{1} << 19;  // texels of 8 bytes: 4 MB
constexpr size_t kKeys = size_t{1} << 17;
// The pixels are visited in the order of this odd stride modulo their power-of-two count, a
// permutation that jumps across the whole buffer at every step.
constexpr size_t kPixelStride = 0x9E3779B1;
// Normal components and the light's are fixed-point numbers with 14 fraction bits; their dot
// product (up to 3 * 2^28) fits 32 bits.
constexpr int kComponentRange = 1 << 14;
constexpr unsigned kComponentBits = 15;
// The dot product's 12 upper bits select one of the gamma table's levels.
constexpr int kLevelShift = 16;
constexpr int kLevels = 1 << 12;
// A level's gamma value: floor(sqrt(level * 2^16)), 14 bits, times the albedo (16 bits).
constexpr unsigned kGammaShift = 16;
constexpr unsigned kAlbedoShift = 16;

struct Texel {
  int16_t nx, ny, nz;
  uint16_t albedo;
};

int16_t Component(uint64_t bits) {
  return static_cast<int16_t>(static_cast<int>(bits & ((1u << kComponentBits) - 1)) -
                              kComponentRange);
}

Texel TexelFrom(uint64_t bits) {
  return Texel{Component(bits), Component(bits >> kComponentBits),
               Component(bits >> (2 * kComponentBits)),
               static_cast<uint16_t>(bits >> (3 * kComponentBits))};
}

std::vector<Texel> Texels(uint64_t seed) {
  Random random(PartSeed(seed, 3));
  std::vector<Texel> t(kPixels);
  for (Texel& texel : t)
    texel = TexelFrom(random.Next());
  return t;
}

Texel Light(uint64_t seed) {
  return TexelFrom(Mix64(PartSeed(seed, 4)));
}

std::vector<uint32_t> Keys(uint64_t seed) {
  Random random(PartSeed(seed, 5));
  std::vector<uint32_t> keys(kKeys);
  for (uint32_t& k : keys)
    k = static_cast<uint32_t>(random.Next() >> 32);
  return keys;
}

// The gamma table, built by a sweep that raises the root as the squares pass it.
std::vector<uint32_t> GammaTable() {
  std::vector<uint32_t> table(kLevels);
  uint64_t root = 0;
  for (size_t level = 0; level < table.size(); ++level) {
    const uint64_t square = uint64_t{level} << kGammaShift;
    while ((root + 1) * (root + 1) <= square)
      ++root;
    table[level] = static_cast<uint32_t>(root);
  }
  return table;
}

// floor(sqrt(n)) by the floating-point unit (exact for n below 2^52: a square root rounded to
// the nearest double never reaches the next integer), confirmed by integer squares.
uint64_t IntegerSqrt(uint64_t n) {
  uint64_t root = static_cast<uint64_t>(std::sqrt(static_cast<double>(n)));
  if (root * root > n) {
    --root;
  } else if ((root + 1) * (root + 1) <= n) {
    ++root;
  }
  return root;
}

constexpr uint32_t kCrcPolynomial = 0xEDB88320u;  // reflected 0x04C11DB7

constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k)
      c = (c & 1) ? kCrcPolynomial ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

std::span<const uint8_t> BytesOf(const std::vector<uint16_t>& v) {
  return {reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof v[0]};
}

// A checksum of a multiset of keys: the same whatever their order, and unlike a plain sum
// changed by any replacement of a key with another (the mix scatters each key's bits).
uint64_t MultisetChecksum(std::span<const uint32_t> keys) {
  uint64_t sum = 0;
  for (const uint32_t k : keys)
    sum += Mix64(k);
  return sum;
}

// ---- Memory.

constexpr size_t kWords = (size_t{16} << 20) / sizeof(uint64_t);
constexpr unsigned kWordBits = 64;

uint64_t Pattern(uint64_t seed, size_t index) {
  return Mix64(seed + index * kGoldenGamma);
}

uint64_t WalkingBit(uint64_t seed, size_t index) {
  return uint64_t{1} << ((index + seed) % kWordBits);
}

}  // namespace

uint64_t RoundSeed(uint64_t round) {
  return Mix64(round * kGoldenGamma);
}

// ---- Transforms.

TransformResult ComputeTransforms(uint64_t seed) {
  const std::vector<Vec3> vertices = Vertices(seed);
  const Chain chain = MakeChain(seed);
  std::vector<float> scalesF(kChainLength);
  std::transform(chain.scales.begin(), chain.scales.end(), scalesF.begin(),
                 [](double s) { return static_cast<float>(s); });

  TransformResult r;
  r.forward.resize(kVertices);
  r.back.resize(kVertices);
  r.forwardF.resize(kVertices);
  for (size_t i = 0; i < kVertices; ++i) {
    Vec3 p = vertices[i];
    for (size_t k = 0; k < kChainLength; ++k)
      p = Scaled(Apply(chain.rotations[k], p), chain.scales[k]);
    r.forward[i] = p;
    for (size_t k = kChainLength; k-- > 0;)
      p = Divided(ApplyTransposed(chain.rotations[k], p), chain.scales[k]);
    r.back[i] = p;

    Vec3f q{static_cast<float>(vertices[i].x), static_cast<float>(vertices[i].y),
            static_cast<float>(vertices[i].z)};
    for (size_t k = 0; k < kChainLength; ++k) {
      q = ApplyF(chain.rotationsF[k], q);
      q = Vec3f{q.x * scalesF[k], q.y * scalesF[k], q.z * scalesF[k]};
    }
    r.forwardF[i] = q;
  }
  return r;
}

Finding VerifyTransforms(uint64_t seed, const TransformResult& result) {
  if (result.forward.size() != kVertices || result.back.size() != kVertices ||
      result.forwardF.size() != kVertices)
    return "the number of transformed vertices";
  const std::vector<Vec3> vertices = Vertices(seed);
  const Chain chain = MakeChain(seed);
  Mat3 composite{1, 0, 0, 0, 1, 0, 0, 0, 1};
  double scale = 1;
  for (size_t k = 0; k < kChainLength; ++k) {
    composite = Product(chain.rotations[k], composite);
    scale *= chain.scales[k];
  }
  for (double& e : composite)
    e *= scale;

  for (size_t i = 0; i < kVertices; ++i) {
    const Vec3& v = vertices[i];
    const double length = Length(v);
    const Vec3& f = result.forward[i];
    if (!Within(Distance(f, Apply(composite, v)), kDoubleTolerance * scale * length))
      return Element("the transform of vertex", i);
    if (!Within(std::abs(Length(f) - scale * length), kDoubleTolerance * scale * length))
      return Element("the length of transformed vertex", i);
    if (!Within(Distance(result.back[i], v), kDoubleTolerance * length))
      return Element("the inverse transform of vertex", i);
    const Vec3f& g = result.forwardF[i];
    const Vec3 widened{g.x, g.y, g.z};
    if (!Within(Distance(widened, f), kFloatTolerance * scale * length))
      return Element("the single-precision transform of vertex", i);
  }
  return std::nullopt;
}

bool SameBits(const TransformResult& a, const TransformResult& b) {
  static_assert(sizeof(Vec3) == 3 * sizeof(double) && sizeof(Vec3f) == 3 * sizeof(float),
                "the vertices are compared as bytes");
  const auto same = [](const auto& x, const auto& y) {
    return x.size() == y.size() &&
           (x.empty() || std::memcmp(x.data(), y.data(), x.size() * sizeof x[0]) == 0);
  };
  return same(a.forward, b.forward) && same(a.back, b.back) && same(a.forwardF, b.forwardF);
}

// ---- Lighting.

uint32_t Crc32ByTable(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const uint8_t b : bytes)
    crc = kCrcTable[(crc ^ b) & 0xFFu] ^ (crc >> 8);
  return ~crc;
}

uint32_t Crc32Bitwise(std::span<const uint8_t> bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const uint8_t b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (kCrcPolynomial & (0u - (crc & 1u)));
  }
  return ~crc;
}

LightingResult ComputeLighting(uint64_t seed) {
  const std::vector<Texel> texels = Texels(seed);
  const Texel light = Light(seed);
  const std::vector<uint32_t> gamma = GammaTable();

  LightingResult r;
  r.shade.resize(kPixels);
  for (size_t j = 0; j < kPixels; ++j) {
    const size_t p = (j * kPixelStride) & (kPixels - 1);
    const Texel& t = texels[p];
    const int32_t dot = t.nx * light.nx + t.ny * light.ny + t.nz * light.nz;
    const int level = dot <= 0 ? 0 : std::min(dot >> kLevelShift, kLevels - 1);
    r.shade[p] =
        static_cast<uint16_t>((gamma[static_cast<size_t>(level)] * t.albedo) >> kAlbedoShift);
  }
  r.shadeCrc = Crc32ByTable(BytesOf(r.shade));
  r.sorted = Keys(seed);
  std::sort(r.sorted.begin(), r.sorted.end());
  return r;
}

Finding VerifyLighting(uint64_t seed, const LightingResult& result) {
  if (result.shade.size() != kPixels) return "the number of lit pixels";
  const std::vector<Texel> texels = Texels(seed);
  const Texel light = Light(seed);
  for (size_t p = 0; p < kPixels; ++p) {
    const Texel& t = texels[p];
    const int64_t dot =
        int64_t{t.nx} * light.nx + int64_t{t.ny} * light.ny + int64_t{t.nz} * light.nz;
    const int64_t level = std::clamp<int64_t>(dot / (int64_t{1} << kLevelShift), 0, kLevels - 1);
    const uint64_t gamma = IntegerSqrt(static_cast<uint64_t>(level) << kGammaShift);
    if (result.shade[p] != (gamma * t.albedo) >> kAlbedoShift) return Element("pixel", p);
  }
  if (Crc32Bitwise(BytesOf(result.shade)) != result.shadeCrc) return "the CRC-32 of the pixels";

  const std::vector<uint32_t>& sorted = result.sorted;
  if (sorted.size() != kKeys) return "the number of sorted keys";
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i - 1] > sorted[i]) return Element("the order of sorted key", i);
  if (MultisetChecksum(sorted) != MultisetChecksum(Keys(seed))) return "the set of sorted keys";
  return std::nullopt;
}

// ---- Memory.

MemoryResult ComputeMemory(uint64_t seed) {
  std::vector<uint64_t> source(kWords);
  for (size_t i = 0; i < kWords; ++i)
    source[i] = Pattern(seed, i);
  MemoryResult r;
  r.words = source;

  // Moving inversions: upwards each word is checked and inverted, downwards checked again and
  // inverted back, so that every word is read right after its neighbours were written.
  std::vector<uint64_t>& w = r.words;
  for (size_t i = 0; i < kWords; ++i) {
    if (w[i] != source[i]) ++r.mismatches;
    w[i] = ~w[i];
  }
  for (size_t i = kWords; i-- > 0;) {
    if (w[i] != ~source[i]) ++r.mismatches;
    w[i] = ~w[i];
  }
  for (size_t i = 0; i < kWords; ++i)
    w[i] ^= WalkingBit(seed, i);
  return r;
}

Finding VerifyMemory(uint64_t seed, const MemoryResult& result) {
  if (result.mismatches != 0)
    return "the memory read back during the moving inversions (" +
           std::to_string(result.mismatches) + (result.mismatches == 1 ? " word)" : " words)");
  if (result.words.size() != kWords) return "the size of the memory buffer";
  for (size_t i = 0; i < kWords; ++i)
    if (result.words[i] != (Pattern(seed, i) ^ WalkingBit(seed, i)))
      return Element("word", i) + " of the memory buffer";
  return std::nullopt;
}

// ---- Rounds. The flipped bit of a corrupted round lies in the upper part of a value, where
// any of the checks must see it.

Finding TransformRound(uint64_t seed, bool corrupt) {
  TransformResult first = ComputeTransforms(seed);
  if (corrupt) FlipBit(first.forward[kVertices / 2].y, 44);
  if (Finding wrong = VerifyTransforms(seed, first)) return wrong;
  if (!SameBits(first, ComputeTransforms(seed))) return "a repeat of the same transforms";
  return std::nullopt;
}

Finding LightingRound(uint64_t seed, bool corrupt) {
  LightingResult result = ComputeLighting(seed);
  if (corrupt) FlipBit(result.sorted[kKeys / 2], 31);
  return VerifyLighting(seed, result);
}

Finding MemoryRound(uint64_t seed, bool corrupt) {
  MemoryResult result = ComputeMemory(seed);
  if (corrupt) FlipBit(result.words[kWords / 2], 63);
  return VerifyMemory(seed, result);
}

}  // namespace stress
