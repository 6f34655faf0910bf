/*
 * Implements the readers declared in record.hpp for booleans, numbers, strings, Vec2 and Vec3,
 * scenario ids and enumerations given by wire name. Each scalar reader checks the Value's kind and
 * returns an invalid_type error on a mismatch. The two unsigned codecs share one range check. Vec2
 * and Vec3 read through the fixed-length array codec. ScenarioId first tries the enumeration rules
 * in read_enum and then accepts any valid scenario name.
 */
#include "json/record.hpp"

#include <cmath>
#include <limits>

namespace korvel::json {

namespace {

// For U = std::uint32_t, 4294967296 fails with invalid_value, while a string fails with
// invalid_type. A negative integer also gets invalid_value, so it reads as a number out of range
// rather than a value of the wrong type.
template <class U>
Result<void, JsonError> read_unsigned(const Value& v, U& out, std::string_view expecting) {
    switch (v.kind()) {
        case Value::Kind::unsigned_integer:
            if (v.as_unsigned() > std::numeric_limits<U>::max()) {
                return JsonError(invalid_value(describe(v), expecting));
            }
            // The check above bounds the value, so the cast keeps it unchanged.
            out = static_cast<U>(v.as_unsigned());
            return {};
        case Value::Kind::negative_integer: return JsonError(invalid_value(describe(v), expecting));
        default: return JsonError(invalid_type(describe(v), expecting));
    }
}

}  // namespace

Result<void, JsonError> Codec<bool>::read(const Value& v, bool& out, const ReadContext&) {
    if (!v.is_bool()) return JsonError(invalid_type(describe(v), expecting));
    out = v.as_bool();
    return {};
}

Result<void, JsonError> Codec<double>::read(const Value& v, double& out, const ReadContext& context) {
    if (v.is_number()) {
        out = v.as_double();
        return {};
    }
    // Without null_number_as_nan, null falls through to the invalid_type error below.
    if (v.is_null() && context.null_number_as_nan) {
        out = std::numeric_limits<double>::quiet_NaN();
        return {};
    }
    return JsonError(invalid_type(describe(v), expecting));
}

Result<void, JsonError> Codec<std::uint32_t>::read(const Value& v, std::uint32_t& out, const ReadContext&) {
    return read_unsigned(v, out, expecting);
}

Result<void, JsonError> Codec<std::uint64_t>::read(const Value& v, std::uint64_t& out, const ReadContext&) {
    return read_unsigned(v, out, expecting);
}

Result<void, JsonError> Codec<std::string>::read(const Value& v, std::string& out, const ReadContext&) {
    if (!v.is_string()) return JsonError(invalid_type(describe(v), expecting));
    out = v.as_string();
    return {};
}

Result<void, JsonError> Codec<Vec2>::read(const Value& v, Vec2& out, const ReadContext& context) {
    std::array<double, 2> xy{};
    // A wrong length fails here with "an array of length 2", and the error leaves out is
    // unchanged.
    KORVEL_TRY(Codec<std::array<double, 2>>::read(v, xy, context));
    out = {xy[0], xy[1]};
    return {};
}

Result<void, JsonError> Codec<Vec3>::read(const Value& v, Vec3& out, const ReadContext& context) {
    std::array<double, 3> xyz{};
    KORVEL_TRY(Codec<std::array<double, 3>>::read(v, xyz, context));
    out = {xyz[0], xyz[1], xyz[2]};
    return {};
}

Result<void, JsonError> Codec<ScenarioId>::read(const Value& v, ScenarioId& out, const ReadContext& context) {
    // The built-ins read as the enumeration they once were, in every form it took.
    std::size_t index = 0;
    // This result is kept, so a value that is neither a built-in nor a valid name fails with the
    // built-ins' unknown-variant text.
    Result<void, JsonError> builtin = detail::read_enum(v, kScenarioIdNames, index, context);
    if (builtin.ok()) {
        // The table's own spelling is stored, so the string and the {"<name>": null} forms give
        // the same id.
        out = ScenarioId(std::string(kScenarioIdNames[index]));
        return {};
    }
    // Only the string form reaches here; an object keyed by a name that is not a built-in keeps
    // the built-in error.
    if (v.is_string() && valid_scenario_name(v.as_string())) {
        out = ScenarioId(v.as_string());
        return {};
    }
    return builtin;
}

Result<void, JsonError> Codec<ScenarioId>::read_text(Parser& p, ScenarioId& out, const ReadContext& context) {
    // Peeking first makes a number or true fail with "expected value" at its start, rather than
    // with a type error after parsing.
    KORVEL_TRY(detail::check_enum_start(p));
    Value v;
    KORVEL_TRY(p.parse_value(v));
    return placed(read(v, out, context), p.position());
}

namespace detail {

std::string array_of_length(std::size_t n) { return "an array of length " + std::to_string(n); }

Result<void, JsonError> read_enum(const Value& v, Names names, std::size_t& index,
                                  const ReadContext& context) {
    if (v.is_string()) {
        const std::optional<std::size_t> i = find_name(names, v.as_string());
        if (!i) return JsonError(unknown_variant(v.as_string(), names));
        index = *i;
        return {};
    }
    if (v.is_object()) {
        // The object form {"<name>": null}: exactly one member, named by the variant.
        const Value::Object& members = v.as_object();
        // For example {} and {"a":null,"b":null} both fail here, before any name is looked up.
        if (members.size() != 1) return JsonError(invalid_value("map", "map with a single key"));
        const std::optional<std::size_t> i = find_name(names, members[0].key);
        if (!i) return JsonError(unknown_variant(members[0].key, names));
        const Value& unit = members[0].value;
        const bool empty_object = unit.is_object() && unit.as_object().empty();
        // null is accepted on every path. For example {"x":{}} is accepted only on the buffered
        // path; on tree or text it fails with invalid_type "unit".
        if (!unit.is_null() && !(empty_object && context.path == ReadPath::buffered)) {
            return JsonError(invalid_type(describe(unit), "unit"));
        }
        index = *i;
        return {};
    }
    return JsonError(invalid_type(describe(v), "string or map"));
}

Result<void, JsonError> check_enum_start(Parser& p) {
    const int c = p.peek();
    if (c == '"' || c == '{') return {};
    // peek returns a negative value at the end of input.
    if (c < 0) return p.error_at_next("EOF while parsing a value");
    return p.error_at_next("expected value");
}

// The empty body is never meant to run; only its call from consteval code matters.
void an_optional_member_must_be_a_std_optional() {}

}  // namespace detail

}  // namespace korvel::json
