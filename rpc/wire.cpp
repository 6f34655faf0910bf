#include "rpc/wire.hpp"

#include <cstdint>
#include <cstring>

#include "json/utf8.hpp"

namespace korvel::proto {

namespace {

enum class WireType : std::uint8_t {
    Varint = 0,
    SixtyFourBit = 1,
    LengthDelimited = 2,
    StartGroup = 3,
    EndGroup = 4,
    ThirtyTwoBit = 5,
};

constexpr std::string_view kWireTypeNames[] = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                               "StartGroup", "EndGroup",     "ThirtyTwoBit"};

std::string_view wire_type_name(WireType t) { return kWireTypeNames[static_cast<int>(t)]; }

bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t bad = 0;
        const int length = json::utf8::sequence(text, i, bad);
        if (length == 0) return false;
        i += static_cast<std::size_t>(length);
    }
    return true;
}

// ---- Reading ----
//
// A strict reader over one request. Every read returns false on failure after recording the
// description; a field that fails adds itself to the path on the way out, so the path ends up
// innermost first. Reads inside a nested message are bounded by the end of the whole request,
// not by the nested length: a field that runs past its message's length is caught once the
// message's fields are done ("delimited length exceeded").
class Reader {
public:
    explicit Reader(std::string_view bytes)
        : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), end_(p_ + bytes.size()) {}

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

    bool varint(std::uint64_t& value) {
        value = 0;
        for (int i = 0; i < 10; ++i) {
            if (p_ == end_) return fail("invalid varint");
            const std::uint8_t byte = *p_++;
            if (i == 9) {
                // The tenth byte may only carry the top bit of a 64-bit value.
                if (byte >= 0x02) return fail("invalid varint");
                value |= static_cast<std::uint64_t>(byte) << 63;
                return true;
            }
            value |= static_cast<std::uint64_t>(byte & 0x7F) << (7 * i);
            if (byte < 0x80) return true;
        }
        return fail("invalid varint");
    }

    bool key(std::uint32_t& tag, WireType& type) {
        std::uint64_t k = 0;
        if (!varint(k)) return false;
        if (k > 0xFFFFFFFFull) return fail("invalid key value: " + std::to_string(k));
        const std::uint64_t t = k & 0x07;
        if (t > 5) return fail("invalid wire type value: " + std::to_string(t));
        type = static_cast<WireType>(t);
        tag = static_cast<std::uint32_t>(k) >> 3;
        if (tag == 0) return fail("invalid tag value: 0");
        return true;
    }

    bool expect(WireType expected, WireType actual) {
        if (expected == actual) return true;
        std::string text = "invalid wire type: ";
        text += wire_type_name(actual);
        text += " (expected ";
        text += wire_type_name(expected);
        text += ")";
        return fail(std::move(text));
    }

    bool read_double(WireType type, double& out) {
        if (!expect(WireType::SixtyFourBit, type)) return false;
        if (remaining() < 8) return fail("buffer underflow");
        std::uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = (bits << 8) | p_[i];
        p_ += 8;
        std::memcpy(&out, &bits, sizeof out);
        return true;
    }
    bool read_double(WireType type, std::optional<double>& out) {
        double v = 0.0;
        if (!read_double(type, v)) return false;
        out = v;
        return true;
    }

    // int32 and uint32 keep the low 32 bits of the 64-bit varint.
    bool read_u32(WireType type, std::uint32_t& out) {
        if (!expect(WireType::Varint, type)) return false;
        std::uint64_t v = 0;
        if (!varint(v)) return false;
        out = static_cast<std::uint32_t>(v & 0xFFFFFFFFu);
        return true;
    }
    bool read_u32(WireType type, std::optional<std::uint32_t>& out) {
        std::uint32_t v = 0;
        if (!read_u32(type, v)) return false;
        out = v;
        return true;
    }
    bool read_i32(WireType type, std::int32_t& out) {
        std::uint32_t v = 0;
        if (!read_u32(type, v)) return false;
        out = static_cast<std::int32_t>(v);
        return true;
    }

    bool read_bool(WireType type, bool& out) {
        if (!expect(WireType::Varint, type)) return false;
        std::uint64_t v = 0;
        if (!varint(v)) return false;
        out = v != 0;
        return true;
    }
    bool read_bool(WireType type, std::optional<bool>& out) {
        bool v = false;
        if (!read_bool(type, v)) return false;
        out = v;
        return true;
    }

    bool read_string(WireType type, std::string& out) {
        if (!expect(WireType::LengthDelimited, type)) return false;
        std::uint64_t length = 0;
        if (!varint(length)) return false;
        if (length > remaining()) return fail("buffer underflow");
        std::string_view text(reinterpret_cast<const char*>(p_), static_cast<std::size_t>(length));
        p_ += length;
        if (!valid_utf8(text)) return fail("invalid string value: data is not UTF-8 encoded");
        out.assign(text);
        return true;
    }

    // Merges one length-delimited occurrence of a nested message into `out`.
    template <class M>
    bool message(WireType type, M& out, int depth);

    // Skips an undeclared field of any wire type, groups with their content.
    bool skip(std::uint32_t tag, WireType type, int depth) {
        if (depth <= 0) return fail("recursion limit reached");
        std::uint64_t length = 0;
        switch (type) {
            case WireType::Varint: {
                std::uint64_t ignored = 0;
                if (!varint(ignored)) return false;
                break;
            }
            case WireType::SixtyFourBit: length = 8; break;
            case WireType::ThirtyTwoBit: length = 4; break;
            case WireType::LengthDelimited:
                if (!varint(length)) return false;
                break;
            case WireType::StartGroup:
                for (;;) {
                    std::uint32_t inner_tag = 0;
                    WireType inner_type = WireType::Varint;
                    if (!key(inner_tag, inner_type)) return false;
                    if (inner_type == WireType::EndGroup) {
                        if (inner_tag != tag) return fail("unexpected end group tag");
                        break;
                    }
                    if (!skip(inner_tag, inner_type, depth - 1)) return false;
                }
                break;
            case WireType::EndGroup: return fail("unexpected end group tag");
        }
        if (length > remaining()) return fail("buffer underflow");
        p_ += length;
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
    DecodeError error_;
};

// ---- Field tables: one merge function per message ----
//
// `depth` is how many more levels may be entered below the message being read; a field that
// the message does not declare is skipped.

bool merge_field(Reader& r, Vec2& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "Vec2";
    switch (tag) {
        case 1: return r.field(M, "x", r.read_double(t, m.x));
        case 2: return r.field(M, "y", r.read_double(t, m.y));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, GridConfig& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "GridConfig";
    switch (tag) {
        case 1: return r.field(M, "mesh", r.read_u32(t, m.mesh));
        case 2: return r.field(M, "film", r.read_i32(t, m.film));
        case 3: return r.field(M, "load", r.read_i32(t, m.load));
        default: return r.skip(tag, t, depth);
    }
}

template <class M>
M& present(std::optional<M>& field) {
    if (!field) field.emplace();
    return *field;
}

bool merge_field(Reader& r, SpecimenConfig& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SpecimenConfig";
    switch (tag) {
        case 1: return r.field(M, "grid1", r.message(t, present(m.grid1), depth));
        case 2: return r.field(M, "grid2", r.message(t, present(m.grid2), depth));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, Machine& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "Machine";
    switch (tag) {
        case 1: return r.field(M, "preset", r.read_string(t, m.preset));
        case 2: return r.field(M, "column_angle", r.read_double(t, m.column_angle));
        case 3: return r.field(M, "sem_wd", r.read_double(t, m.sem_wd));
        case 4: return r.field(M, "fib_wd", r.read_double(t, m.fib_wd));
        case 5: return r.field(M, "ion_source", r.read_string(t, m.ion_source));
        case 6: return r.field(M, "tilt_min", r.read_double(t, m.tilt_min));
        case 7: return r.field(M, "tilt_max", r.read_double(t, m.tilt_max));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, Pattern& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "Pattern";
    switch (tag) {
        case 1: return r.field(M, "shape", r.read_i32(t, m.shape));
        case 2: return r.field(M, "centre", r.message(t, present(m.centre), depth));
        case 3: return r.field(M, "size", r.message(t, present(m.size), depth));
        case 4: return r.field(M, "depth", r.read_double(t, m.depth));
        case 5: return r.field(M, "gas", r.read_i32(t, m.gas));
        case 6: return r.field(M, "rotation", r.read_double(t, m.rotation));
        case 7: return r.field(M, "application", r.read_string(t, m.application));
        case 8: return r.field(M, "dwell_time", r.read_double(t, m.dwell_time));
        case 9: return r.field(M, "overlap", r.read_double(t, m.overlap));
        case 10: return r.field(M, "refresh_time", r.read_double(t, m.refresh_time));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, EmptyRequest&, std::uint32_t tag, WireType t, int depth) {
    return r.skip(tag, t, depth);
}

bool merge_field(Reader& r, MoveStageRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "MoveStageRequest";
    switch (tag) {
        case 1: return r.field(M, "x", r.read_double(t, m.x));
        case 2: return r.field(M, "y", r.read_double(t, m.y));
        case 3: return r.field(M, "z", r.read_double(t, m.z));
        case 4: return r.field(M, "tilt", r.read_double(t, m.tilt));
        case 5: return r.field(M, "rotation", r.read_double(t, m.rotation));
        case 6: return r.field(M, "relative", r.read_bool(t, m.relative));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SetPretiltRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SetPretiltRequest";
    switch (tag) {
        case 1: return r.field(M, "pretilt", r.read_double(t, m.pretilt));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SetBeamRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SetBeamRequest";
    switch (tag) {
        case 1: return r.field(M, "beam", r.read_i32(t, m.beam));
        case 2: return r.field(M, "voltage", r.read_double(t, m.voltage));
        case 3: return r.field(M, "current", r.read_double(t, m.current));
        case 4: return r.field(M, "working_distance", r.read_double(t, m.working_distance));
        case 5: return r.field(M, "horizontal_field_width", r.read_double(t, m.horizontal_field_width));
        case 6: return r.field(M, "stigmator", r.message(t, present(m.stigmator), depth));
        case 7: return r.field(M, "beam_shift", r.message(t, present(m.beam_shift), depth));
        case 8: return r.field(M, "scan_rotation", r.read_double(t, m.scan_rotation));
        case 9: return r.field(M, "on", r.read_bool(t, m.on));
        case 10: return r.field(M, "blanked", r.read_bool(t, m.blanked));
        case 11: return r.field(M, "dwell_time", r.read_double(t, m.dwell_time));
        case 12: return r.field(M, "line_integration", r.read_u32(t, m.line_integration));
        case 13: return r.field(M, "resolution_width", r.read_u32(t, m.resolution_width));
        case 14: return r.field(M, "resolution_height", r.read_u32(t, m.resolution_height));
        case 15: return r.field(M, "brightness", r.read_double(t, m.brightness));
        case 16: return r.field(M, "contrast", r.read_double(t, m.contrast));
        case 17: return r.field(M, "species", r.read_i32(t, m.species));
        case 18: return r.field(M, "detector", r.read_i32(t, m.detector));
        case 19: return r.field(M, "mode", r.read_i32(t, m.mode));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, RunAutoFunctionRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "RunAutoFunctionRequest";
    switch (tag) {
        case 1: return r.field(M, "beam", r.read_i32(t, m.beam));
        case 2: return r.field(M, "function", r.read_i32(t, m.function));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, GetPresetsRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "GetPresetsRequest";
    switch (tag) {
        case 1: return r.field(M, "beam", r.read_i32(t, m.beam));
        default: return r.skip(tag, t, depth);
    }
}

// One repeated `patterns` element, appended when it reads whole.
bool read_pattern(Reader& r, WireType t, int depth, std::vector<Pattern>& patterns) {
    Pattern pattern;
    if (!r.message(t, pattern, depth)) return false;
    patterns.push_back(std::move(pattern));
    return true;
}

bool merge_field(Reader& r, StartPatterningRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "StartPatterningRequest";
    switch (tag) {
        case 1: return r.field(M, "patterns", read_pattern(r, t, depth, m.patterns));
        case 2: return r.field(M, "speed", r.read_double(t, m.speed));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, EstimatePatternsRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "EstimatePatternsRequest";
    switch (tag) {
        case 1: return r.field(M, "patterns", read_pattern(r, t, depth, m.patterns));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SetSamplesRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SetSamplesRequest";
    switch (tag) {
        case 1: return r.field(M, "samples", r.message(t, present(m.samples), depth));
        case 2: return r.field(M, "clear_edits", r.read_bool(t, m.clear_edits));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SetMachineRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SetMachineRequest";
    switch (tag) {
        case 1: return r.field(M, "machine", r.message(t, present(m.machine), depth));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, FastForwardRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "FastForwardRequest";
    switch (tag) {
        case 1: {
            std::string item;
            const bool ok = r.read_string(t, item);
            if (ok) m.which.push_back(std::move(item));
            return r.field(M, "which", ok);
        }
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SystemRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SystemRequest";
    switch (tag) {
        case 1: return r.field(M, "action", r.read_i32(t, m.action));
        case 2: return r.field(M, "n2_flow", r.read_double(t, m.n2_flow));
        case 3: return r.field(M, "heat_exchanger_in", r.read_bool(t, m.heat_exchanger_in));
        case 4: return r.field(M, "shield_in", r.read_bool(t, m.shield_in));
        case 5: return r.field(M, "refill_dewar", r.read_bool(t, m.refill_dewar));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SetGasRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SetGasRequest";
    switch (tag) {
        case 1: return r.field(M, "gas", r.read_i32(t, m.gas));
        case 2: return r.field(M, "heat", r.read_bool(t, m.heat));
        case 3: return r.field(M, "insert", r.read_bool(t, m.insert));
        case 4: return r.field(M, "open", r.read_bool(t, m.open));
        case 5: return r.field(M, "flow", r.read_double(t, m.flow));
        case 6: return r.field(M, "temperature", r.read_double(t, m.temperature));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SputterCoatRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SputterCoatRequest";
    switch (tag) {
        case 1: return r.field(M, "seconds", r.read_double(t, m.seconds));
        case 2: return r.field(M, "current_ma", r.read_double(t, m.current_ma));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, NeedleRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "NeedleRequest";
    switch (tag) {
        case 1: return r.field(M, "action", r.read_i32(t, m.action));
        case 2: return r.field(M, "rotation", r.read_double(t, m.rotation));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, NeedleMoveRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "NeedleMoveRequest";
    switch (tag) {
        case 1: return r.field(M, "x", r.read_double(t, m.x));
        case 2: return r.field(M, "y", r.read_double(t, m.y));
        case 3: return r.field(M, "z", r.read_double(t, m.z));
        case 4: return r.field(M, "relative", r.read_bool(t, m.relative));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SetFocusRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SetFocusRequest";
    switch (tag) {
        case 1: return r.field(M, "beam", r.read_i32(t, m.beam));
        case 2: return r.field(M, "working_distance", r.read_double(t, m.working_distance));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, SetFieldWidthRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "SetFieldWidthRequest";
    switch (tag) {
        case 1: return r.field(M, "beam", r.read_i32(t, m.beam));
        case 2: return r.field(M, "horizontal_field_width", r.read_double(t, m.horizontal_field_width));
        default: return r.skip(tag, t, depth);
    }
}

bool merge_field(Reader& r, GrabImageRequest& m, std::uint32_t tag, WireType t, int depth) {
    constexpr std::string_view M = "GrabImageRequest";
    switch (tag) {
        case 1: return r.field(M, "beam", r.read_i32(t, m.beam));
        case 2: return r.field(M, "width", r.read_u32(t, m.width));
        case 3: return r.field(M, "height", r.read_u32(t, m.height));
        case 4: return r.field(M, "dwell_time", r.read_double(t, m.dwell_time));
        case 5: return r.field(M, "frames", r.read_u32(t, m.frames));
        default: return r.skip(tag, t, depth);
    }
}

template <class M>
bool Reader::message(WireType type, M& out, int depth) {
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
        if (!merge_field(*this, out, tag, inner, depth - 1)) return false;
    }
    if (p_ != limit) return fail("delimited length exceeded");
    return true;
}

template <class M>
Result<void, DecodeError> decode_message(std::string_view bytes, M& out) {
    Reader r(bytes);
    while (!r.at_end()) {
        std::uint32_t tag = 0;
        WireType type = WireType::Varint;
        if (!r.key(tag, type) || !merge_field(r, out, tag, type, kRecursionLimit)) {
            return r.take_error();
        }
    }
    return {};
}

// ---- Writing ----
//
// Each message lists its fields once, in number order, against a sink; the size sink and the
// byte sink apply the same write conditions, so a length prefix always equals what follows.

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
constexpr std::uint64_t int32_wire(std::int32_t v) {
    return static_cast<std::uint64_t>(static_cast<std::int64_t>(v));
}

template <class Sink>
void fields(Sink& s, const Vec2& m);
template <class Sink>
void fields(Sink& s, const GridConfig& m);
template <class Sink>
void fields(Sink& s, const SpecimenConfig& m);
template <class Sink>
void fields(Sink& s, const Machine& m);
template <class Sink>
void fields(Sink& s, const StagePoseInfo& m);
template <class Sink>
void fields(Sink& s, const BeamInfo& m);
template <class Sink>
void fields(Sink& s, const HolderInfo& m);
template <class Sink>
void fields(Sink& s, const SpecimenPoseInfo& m);
template <class Sink>
void fields(Sink& s, const PatterningInfo& m);
template <class Sink>
void fields(Sink& s, const GisInfo& m);
template <class Sink>
void fields(Sink& s, const NeedleLoadInfo& m);
template <class Sink>
void fields(Sink& s, const ManipulatorInfo& m);
template <class Sink>
void fields(Sink& s, const LayerInfo& m);
template <class Sink>
void fields(Sink& s, const SystemsInfo& m);
template <class Sink>
void fields(Sink& s, const StateReply& m);
template <class Sink>
void fields(Sink& s, const GrabImageReply& m);
template <class Sink>
void fields(Sink& s, const DetectorChoice& m);
template <class Sink>
void fields(Sink& s, const PresetsReply& m);

template <class M>
std::size_t size_of(const M& m);

// The write conditions of proto3, shared by both sinks through this base.
template <class Derived>
class Sink {
public:
    // A singular double goes out unless it equals 0.0 (so -0.0 stays out and NaN goes out).
    void dbl(std::uint32_t field, double v) {
        if (v != 0.0) self().put_double(field, v);
    }
    void opt_dbl(std::uint32_t field, const std::optional<double>& v) {
        if (v) self().put_double(field, *v);
    }
    void boolean(std::uint32_t field, bool v) {
        if (v) self().put_varint(field, 1);
    }
    void i32(std::uint32_t field, std::int32_t v) {
        if (v != 0) self().put_varint(field, int32_wire(v));
    }
    void u32(std::uint32_t field, std::uint32_t v) {
        if (v != 0) self().put_varint(field, v);
    }
    void str(std::uint32_t field, std::string_view v) {
        if (!v.empty()) self().put_bytes(field, v.data(), v.size());
    }
    void bytes(std::uint32_t field, const std::vector<std::uint8_t>& v) {
        if (!v.empty()) self().put_bytes(field, v.data(), v.size());
    }
    template <class M>
    void msg(std::uint32_t field, const std::optional<M>& v) {
        if (v) self().put_message(field, *v);
    }
    template <class M>
    void msgs(std::uint32_t field, const std::vector<M>& v) {
        for (const M& m : v) self().put_message(field, m);
    }
    void strs(std::uint32_t field, const std::vector<std::string>& v) {
        for (const std::string& s : v) self().put_bytes(field, s.data(), s.size());
    }
    void packed_dbl(std::uint32_t field, const std::vector<double>& v) {
        if (!v.empty()) self().put_packed_doubles(field, v);
    }
    void packed_u32(std::uint32_t field, const std::vector<std::uint32_t>& v) {
        if (v.empty()) return;
        std::size_t n = 0;
        for (std::uint32_t x : v) n += varint_size(x);
        self().put_packed_varints(field, v, n, [](std::uint32_t x) { return std::uint64_t{x}; });
    }
    void packed_i32(std::uint32_t field, const std::vector<std::int32_t>& v) {
        if (v.empty()) return;
        std::size_t n = 0;
        for (std::int32_t x : v) n += varint_size(int32_wire(x));
        self().put_packed_varints(field, v, n, int32_wire);
    }

private:
    Derived& self() { return static_cast<Derived&>(*this); }
};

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
    template <class T, class F>
    void put_packed_varints(std::uint32_t field, const std::vector<T>&, std::size_t n, F) {
        delimited(field, n);
    }

private:
    void delimited(std::uint32_t field, std::size_t n) {
        total += varint_size(key_of(field, WireType::LengthDelimited)) + varint_size(n) + n;
    }
};

template <class M>
std::size_t size_of(const M& m) {
    SizeSink s;
    fields(s, m);
    return s.total;
}

class ByteSink : public Sink<ByteSink> {
public:
    explicit ByteSink(std::string& out) : out_(out) {}

    void put_double(std::uint32_t field, double v) {
        varint(key_of(field, WireType::SixtyFourBit));
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, sizeof bits);
        char le[8];
        for (int i = 0; i < 8; ++i) le[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
        out_.append(le, 8);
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
        fields(*this, m);
    }
    void put_packed_doubles(std::uint32_t field, const std::vector<double>& v) {
        varint(key_of(field, WireType::LengthDelimited));
        varint(8 * v.size());
        for (double d : v) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, &d, sizeof bits);
            for (int i = 0; i < 8; ++i) out_.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
        }
    }
    template <class T, class F>
    void put_packed_varints(std::uint32_t field, const std::vector<T>& v, std::size_t n, F wire) {
        varint(key_of(field, WireType::LengthDelimited));
        varint(n);
        for (const T& x : v) varint(wire(x));
    }

private:
    void varint(std::uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<char>((v & 0x7F) | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<char>(v));
    }

    std::string& out_;
};

template <class Sink>
void fields(Sink& s, const Vec2& m) {
    s.dbl(1, m.x);
    s.dbl(2, m.y);
}

template <class Sink>
void fields(Sink& s, const GridConfig& m) {
    s.u32(1, m.mesh);
    s.i32(2, m.film);
    s.i32(3, m.load);
}

template <class Sink>
void fields(Sink& s, const SpecimenConfig& m) {
    s.msg(1, m.grid1);
    s.msg(2, m.grid2);
}

template <class Sink>
void fields(Sink& s, const Machine& m) {
    s.str(1, m.preset);
    s.dbl(2, m.column_angle);
    s.dbl(3, m.sem_wd);
    s.dbl(4, m.fib_wd);
    s.str(5, m.ion_source);
    s.dbl(6, m.tilt_min);
    s.dbl(7, m.tilt_max);
}

template <class Sink>
void fields(Sink& s, const StagePoseInfo& m) {
    s.dbl(1, m.x);
    s.dbl(2, m.y);
    s.dbl(3, m.z);
    s.dbl(4, m.tilt);
    s.dbl(5, m.rotation);
}

template <class Sink>
void fields(Sink& s, const BeamInfo& m) {
    s.i32(1, m.beam);
    s.dbl(2, m.working_distance);
    s.dbl(3, m.horizontal_field_width);
    s.dbl(4, m.sample_distance);
    s.dbl(5, m.surface_angle);
    s.dbl(6, m.voltage);
    s.dbl(7, m.current);
    s.msg(8, m.stigmator);
    s.msg(9, m.beam_shift);
    s.dbl(10, m.scan_rotation);
    s.boolean(11, m.on);
    s.boolean(12, m.blanked);
    s.dbl(13, m.dwell_time);
    s.u32(14, m.line_integration);
    s.u32(15, m.resolution_width);
    s.u32(16, m.resolution_height);
    s.dbl(17, m.brightness);
    s.dbl(18, m.contrast);
    s.i32(19, m.species);
    s.boolean(20, m.active);
    s.boolean(21, m.switching);
    s.dbl(22, m.probe_diameter);
    s.dbl(23, m.convergence);
    s.dbl(24, m.astigmatism);
    s.msg(25, m.image_offset);
    s.i32(26, m.detector);
    s.i32(27, m.mode);
}

template <class Sink>
void fields(Sink& s, const HolderInfo& m) {
    s.str(1, m.name);
    s.dbl(2, m.pretilt);
}

template <class Sink>
void fields(Sink& s, const SpecimenPoseInfo& m) {
    s.dbl(1, m.x);
    s.dbl(2, m.y);
    s.dbl(3, m.z);
    s.dbl(4, m.tilt);
    s.dbl(5, m.rotation);
    s.dbl(6, m.pretilt);
}

template <class Sink>
void fields(Sink& s, const PatterningInfo& m) {
    s.u32(1, m.current);
    s.u32(2, m.count);
    s.dbl(3, m.progress);
    s.dbl(4, m.elapsed);
    s.dbl(5, m.total);
    s.dbl(6, m.current_progress);
}

template <class Sink>
void fields(Sink& s, const GisInfo& m) {
    s.i32(1, m.gas);
    s.i32(2, m.heat);
    s.dbl(3, m.heat_progress);
    s.boolean(4, m.inserted);
    s.boolean(5, m.open);
    s.dbl(6, m.temperature);
    s.dbl(7, m.flow);
    s.dbl(8, m.setpoint);
    s.dbl(9, m.flux);
    s.dbl(10, m.working_temperature);
}

template <class Sink>
void fields(Sink& s, const NeedleLoadInfo& m) {
    s.dbl(1, m.mass);
    s.dbl(2, m.weight);
    s.dbl(3, m.force_capacity);
    s.dbl(4, m.moment_capacity);
    s.dbl(5, m.force);
    s.dbl(6, m.moment);
    s.dbl(7, m.swung);
}

template <class Sink>
void fields(Sink& s, const ManipulatorInfo& m) {
    s.boolean(1, m.inserted);
    s.boolean(2, m.moving);
    s.dbl(3, m.tip_x);
    s.dbl(4, m.tip_y);
    s.dbl(5, m.tip_z);
    s.dbl(6, m.rotation);
    s.boolean(7, m.carrying);
    s.boolean(8, m.touch);
    s.opt_dbl(9, m.clearance);
    s.boolean(10, m.adaptor);
    s.str(11, m.event);
    s.msg(12, m.load);
}

template <class Sink>
void fields(Sink& s, const LayerInfo& m) {
    s.str(1, m.material);
    s.dbl(2, m.thickness);
}

template <class Sink>
void fields(Sink& s, const SystemsInfo& m) {
    s.str(1, m.vacuum);
    s.dbl(2, m.chamber_pressure);
    s.dbl(3, m.gun_pressure);
    s.dbl(4, m.ion_column_pressure);
    s.dbl(5, m.n2_flow);
    s.boolean(6, m.heat_exchanger_in);
    s.dbl(7, m.dewar_level);
    s.boolean(8, m.shield_in);
    s.dbl(9, m.stage_temperature);
    s.dbl(10, m.shield_temperature);
    s.dbl(11, m.contamination);
    s.boolean(12, m.devitrified);
    s.boolean(13, m.sleeping);
    s.boolean(14, m.homed);
}

template <class Sink>
void fields(Sink& s, const StateReply& m) {
    s.msg(1, m.stage);
    s.msg(2, m.electron);
    s.msg(3, m.ion);
    s.msg(4, m.stage_target);
    s.boolean(5, m.moving);
    s.i32(6, m.link);
    s.msg(7, m.holder);
    s.msg(8, m.specimen);
    s.msg(9, m.patterning);
    s.msg(10, m.samples);
    s.msgs(11, m.gis);
    s.msg(12, m.manipulator);
    s.str(13, m.touch);
    s.msgs(14, m.coatings);
    s.msgs(15, m.centre_layers);
    s.msg(16, m.machine);
    s.msg(17, m.systems);
    s.dbl(18, m.precursor_cured);
    s.strs(19, m.pending);
    s.str(20, m.notice);
}

template <class Sink>
void fields(Sink& s, const GrabImageReply& m) {
    s.i32(1, m.beam);
    s.u32(2, m.width);
    s.u32(3, m.height);
    s.bytes(4, m.pixels);
    s.dbl(5, m.pixel_size);
    s.msg(6, m.state);
}

template <class Sink>
void fields(Sink& s, const DetectorChoice& m) {
    s.i32(1, m.detector);
    s.i32(2, m.mode);
}

template <class Sink>
void fields(Sink& s, const PresetsReply& m) {
    s.packed_dbl(1, m.voltages);
    s.packed_dbl(2, m.currents);
    s.packed_u32(3, m.resolution_widths);
    s.packed_u32(4, m.resolution_heights);
    s.packed_dbl(5, m.dwell_times);
    s.packed_i32(6, m.species);
    s.msgs(7, m.detectors);
}

template <class M>
void encode_whole(const M& m, std::string& out) {
    out.reserve(out.size() + size_of(m));
    ByteSink s(out);
    fields(s, m);
}

}  // namespace

std::string DecodeError::text() const {
    std::string s = "failed to decode Protobuf message: ";
    for (const auto& [message, field] : path) {
        s += message;
        s += '.';
        s += field;
        s += ": ";
    }
    s += description;
    return s;
}

Result<void, DecodeError> decode(std::string_view b, EmptyRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, MoveStageRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, SetPretiltRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, SetBeamRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, RunAutoFunctionRequest& m) {
    return decode_message(b, m);
}
Result<void, DecodeError> decode(std::string_view b, GetPresetsRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, EstimatePatternsRequest& m) {
    return decode_message(b, m);
}
Result<void, DecodeError> decode(std::string_view b, StartPatterningRequest& m) {
    return decode_message(b, m);
}
Result<void, DecodeError> decode(std::string_view b, SetSamplesRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, SetMachineRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, FastForwardRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, SystemRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, SetGasRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, SputterCoatRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, NeedleRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, NeedleMoveRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, SetFocusRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, SetFieldWidthRequest& m) { return decode_message(b, m); }
Result<void, DecodeError> decode(std::string_view b, GrabImageRequest& m) { return decode_message(b, m); }

std::size_t encoded_size(const Vec2& m) { return size_of(m); }
std::size_t encoded_size(const GridConfig& m) { return size_of(m); }
std::size_t encoded_size(const SpecimenConfig& m) { return size_of(m); }
std::size_t encoded_size(const Machine& m) { return size_of(m); }
std::size_t encoded_size(const StateReply& m) { return size_of(m); }
std::size_t encoded_size(const GrabImageReply& m) { return size_of(m); }
std::size_t encoded_size(const PresetsReply& m) { return size_of(m); }

void encode(const Vec2& m, std::string& out) { encode_whole(m, out); }
void encode(const GridConfig& m, std::string& out) { encode_whole(m, out); }
void encode(const SpecimenConfig& m, std::string& out) { encode_whole(m, out); }
void encode(const Machine& m, std::string& out) { encode_whole(m, out); }

void encode_state_reply(const StateReply& m, std::string& out) { encode_whole(m, out); }
void encode_grab_image_reply(const GrabImageReply& m, std::string& out) { encode_whole(m, out); }
void encode_presets_reply(const PresetsReply& m, std::string& out) { encode_whole(m, out); }

}  // namespace korvel::proto
