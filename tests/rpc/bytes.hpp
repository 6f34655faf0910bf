/*
 * Builds Protocol Buffers wire bytes by hand, so tests can feed the decoders exact and even
 * malformed input without any encoder in between. varint emits base-128 groups, lowest group
 * first. key packs a field number and a wire type into one varint. le64 writes a double's bits in
 * little-endian order. The f_ helpers join a key with its payload, and f_len adds a length prefix.
 */
#pragma once
// Hand-made Protocol Buffers bytes for the codec tests.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace korvel::testbytes {

// Values of the three low bits of a key; wire types 6 and 7 have no name here, so tests pass them
// as plain ints.
enum Wire : int { kVarint = 0, k64 = 1, kLen = 2, kStart = 3, kEnd = 4, k32 = 5 };

// Each byte carries 7 bits, with the high bit set while more follow. Example: 300 gives 0xAC then
// 0x02.
inline std::string varint(std::uint64_t v) {
    std::string s;
    while (v >= 0x80) {
        s.push_back(static_cast<char>((v & 0x7F) | 0x80));
        v >>= 7;
    }
    s.push_back(static_cast<char>(v));
    return s;
}

inline std::string key(std::uint32_t field, int wire) {
    // Example: field 1 with kLen is (1 << 3) | 2 = 10, one byte 0x0A.
    return varint((static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(wire));
}

inline std::string le64(double v) {
    std::uint64_t bits = 0;
    // memcpy copies the raw IEEE bits without aliasing the double, and the shifts below fix the
    // byte order whatever the host's order is.
    std::memcpy(&bits, &v, sizeof bits);
    std::string s;
    for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
    return s;
}

inline std::string f_double(std::uint32_t field, double v) { return key(field, k64) + le64(v); }
inline std::string f_varint(std::uint32_t field, std::uint64_t v) { return key(field, kVarint) + varint(v); }
inline std::string f_len(std::uint32_t field, std::string_view body) {
    // The length prefix counts bytes of body, so multi-byte UTF-8 text is counted by its encoded
    // size.
    return key(field, kLen) + varint(body.size()) + std::string(body);
}

// `levels` groups of field `field`, each inside the one before, all closed.
inline std::string nested_groups(std::uint32_t field, int levels) {
    // All start keys come first, then all end keys, so group i closes only after every group
    // inside it.
    std::string s;
    for (int i = 0; i < levels; ++i) s += key(field, kStart);
    for (int i = 0; i < levels; ++i) s += key(field, kEnd);
    return s;
}

}  // namespace korvel::testbytes
