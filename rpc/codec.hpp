#pragma once
// The one decoder and the one encoder of korvel.v1's messages, both driven by the field tables of
// rpc/messages.hpp. Use them through rpc/wire.hpp.
//
// Decoding is strict: a failure records its description, and each field it happened in adds
// itself to the path on the way out, so the path ends up innermost first. Encoding lists a
// message's fields in table order against a sink; the size sink and the byte sink apply the same
// write conditions, so a length prefix always equals what follows.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "rpc/messages.hpp"

namespace korvel::proto {

// Why a request's bytes could not be read.
struct DecodeError {
    // (message, field) pairs from the innermost field outwards.
    std::vector<std::pair<std::string_view, std::string_view>> path;
    std::string description;

    // "failed to decode Protobuf message: Pattern.application: StartPatterningRequest.patterns: ..."
    std::string text() const;
};

// Nested messages and skipped groups may lie at most this many levels below the request.
inline constexpr int kRecursionLimit = 100;

// What a request's checks read beside the decoded value, kept by the decoder: the wire value of
// each converted code or name field that has a check (a code the core has no variant for is
// kept only here), and the places of the required messages that were sent. A place is the
// path of field indices in table order from the request, with an element's index in its list.
struct WireValues {
    using Place = std::vector<std::uint32_t>;
    std::map<Place, std::variant<std::monostate, std::int32_t, std::string>> at;
};

namespace codec {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};

template <class T>
concept Described = requires { MessageTraits<T>::fields; };

// A repeated scalar that goes out packed.
template <class T>
concept PackedScalar =
    std::same_as<T, double> || std::same_as<T, std::uint32_t> || std::same_as<T, std::int32_t>;

template <class T>
struct member_type;
template <class C, class T>
struct member_type<T C::*> {
    using type = T;
};

// The wire type a value of C++ type T travels with (an element's, for a repeated field).
template <class T>
constexpr WireType wire_type_of() {
    using V = std::remove_cvref_t<T>;
    if constexpr (is_optional<V>::value) {
        return wire_type_of<typename V::value_type>();
    } else if constexpr (std::same_as<V, double>) {
        return WireType::SixtyFourBit;
    } else if constexpr (std::same_as<V, bool> || std::same_as<V, std::int32_t> ||
                         std::same_as<V, std::uint32_t> || std::same_as<V, std::uint64_t>) {
        return WireType::Varint;
    } else {
        return WireType::LengthDelimited;  // strings, bytes, messages, packed lists
    }
}

bool valid_utf8(std::string_view text);
std::string_view wire_type_name(WireType t);

// The wire type of a field's value: the converter's, or the member's own.
template <class M, class F>
struct wire_value_type {
    using type = std::remove_cvref_t<decltype(std::declval<M&>().*(member_of(std::declval<F>())))>;
};
template <class M, auto Member, class Conv>
    requires(!std::is_void_v<Conv>)
struct wire_value_type<M, Field<Member, Conv>> {
    using type = typename Conv::wire;
};
template <class M, class F>
using wire_value_t = typename wire_value_type<M, std::remove_cvref_t<F>>::type;

// A code or a name: the wire values the checks read.
template <class W>
concept CheckedWire = std::same_as<W, std::int32_t> || std::same_as<W, std::string>;

// A message as it starts decoding: every field at its wire default (0, false, empty, not
// present), converted ones as their converter reads that default; members off the wire as
// the type has them.
template <Described M>
M blank();

template <class M, auto Member, class Conv>
void blank_member(M& m, const Field<Member, Conv>&) {
    if constexpr (!std::is_void_v<Conv>) {
        Conv::from_wire(typename Conv::wire{}, m.*Member);
    } else {
        using T = std::remove_cvref_t<decltype(m.*Member)>;
        if constexpr (Described<T>) {
            m.*Member = blank<T>();
        } else {
            m.*Member = T{};
        }
    }
}

template <Described M>
M blank() {
    M m{};
    std::apply([&](const auto&... f) { (blank_member(m, f), ...); }, MessageTraits<M>::fields);
    return m;
}

// ---- Reading ----
//
// Reads inside a nested message are bounded by the end of the whole request, not by the nested
// length: a field that runs past its message's length is caught once the message's fields are
// done ("delimited length exceeded").
class Reader {
public:
    explicit Reader(std::string_view bytes)
        : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

    // Keeps the wire values the checks read (see WireValues) in `wire`.
    void keep_wire_values(WireValues* wire) { wire_ = wire; }

    bool at_end() const { return p_ == end_; }
    std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }
    DecodeError take_error() { return std::move(error_); }

    bool fail(std::string description) {
        error_.description = std::move(description);
        return false;
    }

    // Adds the field to the failure's path when `ok` is false; passes `ok` on.
    bool field(std::string_view message, std::string_view name, bool ok) {
        if (!ok) error_.path.emplace_back(message, name);
        return ok;
    }

    bool varint(std::uint64_t& value);
    bool key(std::uint32_t& tag, WireType& type);
    bool expect(WireType expected, WireType actual);
    // Skips an undeclared field of any wire type, groups with their content.
    bool skip(std::uint32_t tag, WireType type, int depth);

    bool read(WireType type, double& out) {
        if (!expect(WireType::SixtyFourBit, type)) return false;
        return fixed64(out);
    }
    // int32 and uint32 keep the low 32 bits of the 64-bit varint.
    bool read(WireType type, std::uint32_t& out) {
        std::uint64_t v = 0;
        if (!read(type, v)) return false;
        out = static_cast<std::uint32_t>(v & 0xFFFFFFFFu);
        return true;
    }
    bool read(WireType type, std::int32_t& out) {
        std::uint32_t v = 0;
        if (!read(type, v)) return false;
        out = static_cast<std::int32_t>(v);
        return true;
    }
    bool read(WireType type, std::uint64_t& out) {
        if (!expect(WireType::Varint, type)) return false;
        return varint(out);
    }
    bool read(WireType type, bool& out) {
        std::uint64_t v = 0;
        if (!read(type, v)) return false;
        out = v != 0;
        return true;
    }
    bool read(WireType type, std::string& out) {
        std::string_view bytes;
        if (!delimited(type, bytes)) return false;
        if (!valid_utf8(bytes)) return fail("invalid string value: data is not UTF-8 encoded");
        out.assign(bytes);
        return true;
    }
    bool read(WireType type, std::vector<std::uint8_t>& out) {
        std::string_view bytes;
        if (!delimited(type, bytes)) return false;
        out.assign(bytes.begin(), bytes.end());
        return true;
    }
    bool read(WireType type, std::vector<std::uint8_t>& out, int /*depth*/) { return read(type, out); }
    // An optional scalar is present with the last value; a message field merges every
    // occurrence into the one value.
    template <class T>
    bool read(WireType type, std::optional<T>& out, int depth) {
        if constexpr (Described<T>) {
            if (!out) out = blank<T>();
            return message(type, *out, depth);
        } else {
            T v{};
            if (!read(type, v)) return false;
            out = std::move(v);
            return true;
        }
    }
    // A repeated field appends one element, when it reads whole; a packed one any number of
    // them (proto3 readers take both forms of a packable field).
    template <class T>
    bool read(WireType type, std::vector<T>& out, int depth) {
        if constexpr (PackedScalar<T>) {
            if (type == WireType::LengthDelimited) {
                std::uint64_t length = 0;
                if (!varint(length)) return false;
                if (length > remaining()) return fail("buffer underflow");
                const std::uint8_t* limit = p_ + length;
                while (p_ < limit) {
                    T v{};
                    if (!read(wire_type_of<T>(), v)) return false;
                    out.push_back(v);
                }
                if (p_ != limit) return fail("delimited length exceeded");
                return true;
            }
        }
        if constexpr (Described<T>) {
            T item = blank<T>();
            place_.push_back(static_cast<std::uint32_t>(out.size()));
            const bool ok = message(type, item, depth);
            place_.pop_back();
            if (!ok) return false;
            out.push_back(std::move(item));
        } else {
            T item{};
            if (!read(type, item)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    template <class T>
    bool read(WireType type, T& out, int /*depth*/) {
        return read(type, out);
    }
    // A message the value always holds: every occurrence merges into it.
    template <Described T>
    bool read(WireType type, T& out, int depth) {
        return message(type, out, depth);
    }

    // Merges one length-delimited occurrence of a nested message into `out`.
    template <Described M>
    bool message(WireType type, M& out, int depth) {
        if (!expect(WireType::LengthDelimited, type)) return false;
        if (depth <= 0) return fail("recursion limit reached");
        std::uint64_t length = 0;
        if (!varint(length)) return false;
        if (length > remaining()) return fail("buffer underflow");
        const std::uint8_t* limit = p_ + length;
        while (p_ < limit) {
            std::uint32_t tag = 0;
            WireType inner = WireType::Varint;
            if (!key(tag, inner)) return false;
            if (!merge_field(out, tag, inner, depth - 1)) return false;
        }
        if (p_ != limit) return fail("delimited length exceeded");
        return true;
    }

    // Reads one field of `m` by its table; a number the message does not declare is skipped.
    // `depth` is how many more levels may be entered below `m`.
    template <Described M>
    bool merge_field(M& m, std::uint32_t tag, WireType type, int depth) {
        return merge_indexed(
            m, tag, type, depth,
            std::make_index_sequence<std::tuple_size_v<decltype(MessageTraits<M>::fields)>>{});
    }

private:
    template <class M, std::size_t... I>
    bool merge_indexed(M& m, std::uint32_t tag, WireType type, int depth, std::index_sequence<I...>) {
        bool handled = false;
        bool ok = true;
        (void)m;  // a message without fields
        (void)((std::get<I>(MessageTraits<M>::fields).number == tag
                    ? (handled = true,
                       ok = read_member(m, std::get<I>(MessageTraits<M>::fields), I, type, depth), true)
                    : false) ||
               ...);
        if (handled) return ok;
        return skip(tag, type, depth);
    }

    // A converted member reads its wire value from what it holds (a message field merges into
    // it), then takes the value if its converter accepts it; the checks see the value as sent.
    template <class M, auto Member, class Conv>
    bool read_member(M& m, const Field<Member, Conv>& f, std::size_t index, WireType type, int depth) {
        place_.push_back(static_cast<std::uint32_t>(index));
        bool ok = true;
        if constexpr (std::is_void_v<Conv>) {
            ok = read(type, m.*Member, depth);
        } else {
            using W = typename Conv::wire;
            W value = [&] {
                if constexpr (requires { Conv::start(m.*Member); }) {
                    return W(Conv::start(m.*Member));
                } else {
                    return W(Conv::to_wire(m.*Member));
                }
            }();
            ok = read(type, value, depth);
            if (ok) {
                if constexpr (CheckedWire<W>) {
                    if (wire_ && f.check.kind != Check::Kind::none) wire_->at[place_] = value;
                }
                Conv::from_wire(value, m.*Member);
            }
        }
        if (ok && wire_ && f.check.kind == Check::Kind::required) wire_->at[place_] = std::monostate{};
        place_.pop_back();
        return field(MessageTraits<M>::name, f.name, ok);
    }

    bool fixed64(double& out) {
        if (remaining() < 8) return fail("buffer underflow");
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | p_[i];
        p_ += 8;
        std::memcpy(&out, &bits, sizeof out);
        return true;
    }

    bool delimited(WireType type, std::string_view& out) {
        if (!expect(WireType::LengthDelimited, type)) return false;
        std::uint64_t length = 0;
        if (!varint(length)) return false;
        if (length > remaining()) return fail("buffer underflow");
        out = std::string_view(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(length));
        p_ += length;
        return true;
    }

    const std::uint8_t* p_;
    const std::uint8_t* end_;
    DecodeError error_;
    WireValues* wire_ = nullptr;
    WireValues::Place place_;  // of the field being read
};

// ---- Writing ----

constexpr std::uint64_t key_of(std::uint32_t field, WireType type) {
    return (static_cast<std::uint64_t>(field) << 3) | static_cast<std::uint64_t>(type);
}

constexpr std::size_t varint_size(std::uint64_t v) {
    std::size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// int32 values go out sign-extended to 64 bits: a negative one takes ten bytes.
constexpr std::uint64_t varint_of(std::int32_t v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}
constexpr std::uint64_t varint_of(std::uint32_t v) { return v; }
constexpr std::uint64_t varint_of(std::uint64_t v) { return v; }
constexpr std::uint64_t varint_of(bool v) { return v ? 1 : 0; }

template <Described M>
std::size_t size_of(const M& m);

// The write conditions of proto3, shared by both sinks through this base: a singular scalar goes
// out unless it is its default (a double unless it equals 0.0, so -0.0 stays out and NaN goes
// out); an optional scalar or a message field when present; a repeated field element by element,
// a packable one packed.
template <class Derived>
class Sink {
public:
    template <class T>
    void value(std::uint32_t field, const T& v) {
        if constexpr (std::same_as<T, double>) {
            if (v != 0.0) self().put_double(field, v);
        } else if constexpr (std::same_as<T, std::string>) {
            if (!v.empty()) self().put_bytes(field, v.data(), v.size());
        } else if constexpr (std::same_as<T, std::vector<std::uint8_t>>) {
            if (!v.empty()) self().put_bytes(field, v.data(), v.size());
        } else if constexpr (is_optional<T>::value) {
            if (v) present(field, *v);
        } else if constexpr (is_vector<T>::value) {
            using E = typename T::value_type;
            if constexpr (std::same_as<E, double>) {
                if (!v.empty()) self().put_packed_doubles(field, v);
            } else if constexpr (PackedScalar<E>) {
                if (v.empty()) return;
                std::size_t n = 0;
                for (const E x : v) n += varint_size(varint_of(x));
                self().put_packed_varints(field, v, n);
            } else {
                for (const E& e : v) present(field, e);
            }
        } else if constexpr (Described<T>) {
            self().put_message(field, v);  // a message the value always holds goes out always
        } else {
            if (v != T{}) self().put_varint(field, varint_of(v));
        }
    }

private:
    // A value that goes out whatever it is: an optional one that is present, a repeated element.
    template <class T>
    void present(std::uint32_t field, const T& v) {
        if constexpr (Described<T>) {
            self().put_message(field, v);
        } else if constexpr (std::same_as<T, double>) {
            self().put_double(field, v);
        } else if constexpr (std::same_as<T, std::string>) {
            self().put_bytes(field, v.data(), v.size());
        } else {
            self().put_varint(field, varint_of(v));
        }
    }

    Derived& self() { return static_cast<Derived&>(*this); }
};

template <class S, Described M>
void write_fields(S& s, const M& m) {
    std::apply([&](const auto&... f) { (write_member(s, m, f), ...); }, MessageTraits<M>::fields);
}

template <class S, class M, auto Member, class Conv>
void write_member(S& s, const M& m, const Field<Member, Conv>& f) {
    if constexpr (std::is_void_v<Conv>) {
        s.value(f.number, m.*Member);
    } else {
        s.value(f.number, Conv::to_wire(m.*Member));
    }
}

class SizeSink : public Sink<SizeSink> {
public:
    std::size_t total = 0;

    void put_double(std::uint32_t field, double) {
        total += varint_size(key_of(field, WireType::SixtyFourBit)) + 8;
    }
    void put_varint(std::uint32_t field, std::uint64_t v) {
        total += varint_size(key_of(field, WireType::Varint)) + varint_size(v);
    }
    void put_bytes(std::uint32_t field, const void*, std::size_t n) { delimited(field, n); }
    template <class M>
    void put_message(std::uint32_t field, const M& m) {
        delimited(field, size_of(m));
    }
    void put_packed_doubles(std::uint32_t field, const std::vector<double>& v) {
        delimited(field, 8 * v.size());
    }
    template <class T>
    void put_packed_varints(std::uint32_t field, const std::vector<T>&, std::size_t n) {
        delimited(field, n);
    }

private:
    void delimited(std::uint32_t field, std::size_t n) {
        total += varint_size(key_of(field, WireType::LengthDelimited)) + varint_size(n) + n;
    }
};

template <Described M>
std::size_t size_of(const M& m) {
    SizeSink s;
    write_fields(s, m);
    return s.total;
}

class ByteSink : public Sink<ByteSink> {
public:
    explicit ByteSink(std::string& out) : out_(out) {}

    void put_double(std::uint32_t field, double v) {
        varint(key_of(field, WireType::SixtyFourBit));
        le64(v);
    }
    void put_varint(std::uint32_t field, std::uint64_t v) {
        varint(key_of(field, WireType::Varint));
        varint(v);
    }
    void put_bytes(std::uint32_t field, const void* data, std::size_t n) {
        varint(key_of(field, WireType::LengthDelimited));
        varint(n);
        out_.append(static_cast<const char*>(data), n);
    }
    template <class M>
    void put_message(std::uint32_t field, const M& m) {
        varint(key_of(field, WireType::LengthDelimited));
        varint(size_of(m));
        write_fields(*this, m);
    }
    void put_packed_doubles(std::uint32_t field, const std::vector<double>& v) {
        varint(key_of(field, WireType::LengthDelimited));
        varint(8 * v.size());
        for (const double d : v) le64(d);
    }
    template <class T>
    void put_packed_varints(std::uint32_t field, const std::vector<T>& v, std::size_t n) {
        varint(key_of(field, WireType::LengthDelimited));
        varint(n);
        for (const T x : v) varint(varint_of(x));
    }

private:
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }
    void le64(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        char le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        out_.append(le, 8);
    }

    std::string& out_;
};

}  // namespace codec
}  // namespace korvel::proto
