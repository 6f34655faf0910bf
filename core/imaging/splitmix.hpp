#pragma once
// The bit mixer shared by the shot noise and the render fingerprint.

#include <cstdint>

namespace korvel {

// The SplitMix64 finaliser.
constexpr std::uint64_t splitmix64_mix(std::uint64_t z) {
    z ^= z >> 30;
    z *= 0xbf58476d1ce4e5b9ull;
    z ^= z >> 27;
    z *= 0x94d049bb133111ebull;
    z ^= z >> 31;
    return z;
}

}  // namespace korvel
