// Self-checking stress kernels. Each loads one unit of the processor (floating point, integer
// arithmetic and the caches, memory bandwidth) with work whose result can be checked, so that a
// processor that miscomputes at an unstable clock fails a round instead of going unnoticed.
//
// Each kernel is a Compute that produces a result from a seed and a Verify that checks it by
// another route (a composite matrix instead of the chain, arithmetic instead of tables, a
// formula instead of the copied buffer), so that one fault rarely strikes both the same way. A
// round computes and verifies with one seed.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace stress {

// What a check found wrong, as the subject of "... was wrong"; nothing when all was right.
using Finding = std::optional<std::string>;

// The seed of round `round` (1, 2, ...): a different one every round.
uint64_t RoundSeed(uint64_t round);

// Flips bit `bit` of `value`'s representation: a fault as a processor or memory makes it.
template <typename T>
void FlipBit(T& value, unsigned bit) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  using Bits = std::conditional_t<sizeof(T) == 8, uint64_t,
                                  std::conditional_t<sizeof(T) == 4, uint32_t, uint16_t>>;
  value = std::bit_cast<T>(
      static_cast<Bits>(std::bit_cast<Bits>(value) ^ static_cast<Bits>(Bits{1} << bit)));
}

// ---- Floating point: a few thousand vertices through a chain of rotations and scales.

struct Vec3 {
  double x, y, z;
};
struct Vec3f {
  float x, y, z;
};

struct TransformResult {
  std::vector<Vec3> forward;    // each vertex through the chain, in double precision
  std::vector<Vec3> back;       // `forward` through the inverse chain: the vertices again
  std::vector<Vec3f> forwardF;  // each vertex through the chain in single precision
};

TransformResult ComputeTransforms(uint64_t seed);
// Checks each vertex against the chain's composite matrix, its length against the product of
// the scales (rotations keep lengths), the round trip against the vertex itself and single
// precision against double, each within the rounding the computation may make.
Finding VerifyTransforms(uint64_t seed, const TransformResult& result);
// Whether two results are the same to the last bit. The same computation on the same inputs
// must give the same bits, which catches a fault too small for Verify's tolerances.
bool SameBits(const TransformResult& a, const TransformResult& b);

// ---- Integer arithmetic and the caches: fixed-point lighting of a few MB of texels visited in
// scattered order through a table, a CRC-32 by table, a sort.

struct LightingResult {
  std::vector<uint16_t> shade;   // each pixel's lit value, in pixel order
  uint32_t shadeCrc = 0;         // CRC-32 of `shade`'s bytes, by table
  std::vector<uint32_t> sorted;  // the round's keys in ascending order
};

LightingResult ComputeLighting(uint64_t seed);
// Checks each pixel in order by direct arithmetic (a square root instead of the gamma table), the
// CRC bit by bit, the sort for order and for holding the same keys (an order-independent checksum
// of the multiset).
Finding VerifyLighting(uint64_t seed, const LightingResult& result);

// CRC-32 (the polynomial of zlib and Ethernet) by a table of 256 entries, and bit by bit.
uint32_t Crc32ByTable(std::span<const uint8_t> bytes);
uint32_t Crc32Bitwise(std::span<const uint8_t> bytes);

// ---- Memory bandwidth: a buffer of 16 MB filled with a pattern derived from each word's
// address, copied, walked through by moving inversions, then with a walking bit laid over it.

struct MemoryResult {
  std::vector<uint64_t> words;  // the copy after the passes
  uint64_t mismatches = 0;      // words that read back wrong during the moving inversions
};

MemoryResult ComputeMemory(uint64_t seed);
// Checks that the inversions found nothing and each word against the formula of its pattern.
Finding VerifyMemory(uint64_t seed, const MemoryResult& result);

// ---- Rounds, as the stress programs run them; the floating-point round also computes a
// second time and compares the bits. With `corrupt`, one bit of the result is flipped before
// it is checked, to show that the check catches it.
Finding TransformRound(uint64_t seed, bool corrupt);
Finding LightingRound(uint64_t seed, bool corrupt);
Finding MemoryRound(uint64_t seed, bool corrupt);

}  // namespace stress
