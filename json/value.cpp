/*
 * Builds number values, finds object members, compares values structurally and turns a parsed tree
 * into its normalized form with sorted, de-duplicated keys. `normalized` and `is_normalized` walk
 * arrays and objects recursively. `normalized` works on its own copy: it sorts each object's
 * members stably by key, so equal keys stay in document order and the last one can be kept.
 * `describe` names a value for error messages, handing numbers and strings to describe helpers.
 */
#include "json/value.hpp"

#include <algorithm>
#include <bit>

#include "json/error.hpp"

namespace korvel::json {

Value Value::unsigned_integer(std::uint64_t n) {
    Value v;
    v.data_ = n;
    return v;
}

Value Value::signed_integer(std::int64_t n) {
    // Non-negative values take the unsigned kind, so each integer has one form: signed_integer(5)
    // == unsigned_integer(5) holds because the kinds match.
    if (n >= 0) return unsigned_integer(static_cast<std::uint64_t>(n));
    Value v;
    // Only negative n reach here, so a NegativeInteger always holds a value below zero.
    v.data_ = NegativeInteger{n};
    return v;
}

Value Value::floating(double x) {
    Value v;
    v.data_ = x;
    return v;
}

double Value::as_double() const {
    switch (kind()) {
        // Integers beyond 2^53 in magnitude may round, e.g. 9007199254740993 becomes
        // 9007199254740992.0.
        case Kind::unsigned_integer: return static_cast<double>(as_unsigned());
        case Kind::negative_integer: return static_cast<double>(as_negative());
        // Every non-integer kind lands here; for a non-number, std::get inside as_float throws
        // std::bad_variant_access.
        default: return as_float();
    }
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    const Object& members = as_object();
    // Scans backwards so the last member with the key wins, the same rule `normalized` applies: in
    // {"a":1,"a":2} this finds 2.
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
        if (it->key == key) return &it->value;
    }
    return nullptr;
}

bool operator==(const Value& a, const Value& b) {
    // Kinds must match first, so unsigned 1 and floating 1.0 are unequal.
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case Value::Kind::null: return true;
        case Value::Kind::boolean: return a.as_bool() == b.as_bool();
        case Value::Kind::unsigned_integer: return a.as_unsigned() == b.as_unsigned();
        case Value::Kind::negative_integer: return a.as_negative() == b.as_negative();
        case Value::Kind::floating:
            // Comparing bits makes -0.0 differ from 0.0 and lets a NaN equal a NaN with the same
            // bits.
            return std::bit_cast<std::uint64_t>(a.as_float()) == std::bit_cast<std::uint64_t>(b.as_float());
        case Value::Kind::string: return a.as_string() == b.as_string();
        case Value::Kind::array: return a.as_array() == b.as_array();
        // Members compare pairwise in held order, so the same members in another order or with a
        // repeated key are unequal; normalize both sides to compare as maps.
        case Value::Kind::object: return a.as_object() == b.as_object();
    }
    // Reached only if the kind is none of the enumerators.
    return false;
}

Value normalized(Value value) {
    if (value.is_array()) {
        // Array elements are normalized in place and keep their order.
        for (Value& element : value.as_array()) element = normalized(std::move(element));
    } else if (value.is_object()) {
        Value::Object& members = value.as_object();
        // std::string compares its bytes as unsigned char, which is the byte order wanted.
        std::stable_sort(members.begin(), members.end(),
                         [](const Value::Member& a, const Value::Member& b) { return a.key < b.key; });
        // Of each run of equal keys keep the last one, which came last in the document.
        Value::Object kept;
        // The kept members never outnumber the sorted ones.
        kept.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            // After the stable sort, equal keys are adjacent and in document order, so a member
            // followed by one with the same key is dropped; keys b,a,b sort to a,b1,b2 and a,b2
            // are kept.
            if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
            // Values are normalized only for the members that are kept.
            kept.push_back({std::move(members[i].key), normalized(std::move(members[i].value))});
        }
        members = std::move(kept);
    }
    return value;
}

bool is_normalized(const Value& value) {
    if (value.is_array()) {
        return std::all_of(value.as_array().begin(), value.as_array().end(),
                           [](const Value& v) { return is_normalized(v); });
    }
    if (value.is_object()) {
        const Value::Object& members = value.as_object();
        for (std::size_t i = 0; i < members.size(); ++i) {
            // Requiring strictly ascending keys also rejects repeats: keys a,a fail because a < a
            // is false.
            if (i > 0 && !(members[i - 1].key < members[i].key)) return false;
            if (!is_normalized(members[i].value)) return false;
        }
    }
    return true;
}

std::string describe(const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null: return "null";
        case Value::Kind::boolean: return value.as_bool() ? "boolean `true`" : "boolean `false`";
        case Value::Kind::unsigned_integer: return describe_unsigned(value.as_unsigned());
        case Value::Kind::negative_integer: return describe_signed(value.as_negative());
        case Value::Kind::floating: return describe_float(value.as_float());
        case Value::Kind::string: return describe_string(value.as_string());
        case Value::Kind::array: return "sequence";
        case Value::Kind::object: return "map";
    }
    // Reached only if the kind is none of the enumerators.
    return "null";
}

}  // namespace korvel::json
