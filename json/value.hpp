#pragma once
// A JSON value held in memory.
//
// As parsed, an object keeps its members in document order, a key given twice
// included, so a reader that sees the members one by one can refuse a repeated key.
// `normalized` turns such a value into the generic tree that command arguments and
// library lists use: every object at every depth holds its keys once, in ascending
// byte order, the last of a repeated key winning.
//
// Numbers keep how they were written: a number without fraction or exponent is an
// unsigned integer, or a negative integer, as long as it fits in 64 bits; everything
// else (and "-0") is a 64-bit float.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace korvel::json {

class Value {
public:
    enum class Kind : std::uint8_t {
        null,
        boolean,
        unsigned_integer,
        negative_integer,
        floating,
        string,
        array,
        object
    };
    struct Member;
    using Array = std::vector<Value>;
    using Object = std::vector<Member>;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}
    // Numbers are made by the three named constructors below, so that an int never
    // turns into a boolean by accident.
    template <class T>
        requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
    Value(T) = delete;

    static Value unsigned_integer(std::uint64_t n);
    // A non-negative n is held as an unsigned integer.
    static Value signed_integer(std::int64_t n);
    static Value floating(double x);

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::null; }
    bool is_bool() const { return kind() == Kind::boolean; }
    bool is_number() const {
        return kind() == Kind::unsigned_integer || kind() == Kind::negative_integer ||
               kind() == Kind::floating;
    }
    bool is_string() const { return kind() == Kind::string; }
    bool is_array() const { return kind() == Kind::array; }
    bool is_object() const { return kind() == Kind::object; }

    // Accessors; each requires the matching kind.
    bool as_bool() const { return std::get<bool>(data_); }
    std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
    std::int64_t as_negative() const { return std::get<NegativeInteger>(data_).n; }
    double as_float() const { return std::get<double>(data_); }
    // Any number as a double (integers rounded to the nearest double).
    double as_double() const;
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }

    // The value of the last member named `key` of an object; null pointer when there is
    // none or this is not an object.
    const Value* find(std::string_view key) const;

    // Structural equality; floats compare by their bits, so -0.0 differs from 0.0.
    friend bool operator==(const Value& a, const Value& b);

private:
    struct NegativeInteger {
        std::int64_t n;
    };
    std::variant<std::monostate, bool, std::uint64_t, NegativeInteger, double, std::string, Array, Object>
        data_;
};

struct Value::Member {
    std::string key;
    Value value;
    friend bool operator==(const Member&, const Member&) = default;
};

// The generic tree of `value`: every object's keys once, in ascending byte order, the
// last of a repeated key kept; arrays keep their order.
Value normalized(Value value);

// True when every object of `value`, at every depth, holds its keys once and in
// ascending byte order.
bool is_normalized(const Value& value);

// How the readers name a value they did not expect: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence" or "map".
std::string describe(const Value& value);

}  // namespace korvel::json
