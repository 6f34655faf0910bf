#pragma once
// Records and their JSON forms, each described once.
//
// A record's JSON form is one table of members, in written order. The writers (compact,
// pretty, sorted) and the readers (on all three reading paths) all walk that same
// table, so a record's writer and reader cannot drift apart:
//
//     template <>
//     struct RecordTraits<GridConfig> {
//         static constexpr std::string_view expecting = "struct GridConfig";
//         static constexpr std::size_t min_elements = 3;   // array form: fewer fails
//         static constexpr std::array members{
//             member<&GridConfig::mesh>("mesh", Rule::required),
//             member<&GridConfig::film>("film", Rule::required),
//             member<&GridConfig::load>("load", Rule::required),
//         };
//     };
//
// After that, GridConfig is a value like any other:
//
//     std::string text = to_compact(grid);              // {"mesh":200,"film":...}
//     std::string file = to_pretty(grid);
//     std::string head = to_sorted(grid);               // {"film":...,"load":...,"mesh":200}
//     Result<GridConfig, JsonError> g = read_value<GridConfig>(tree, {ReadPath::buffered});
//     Result<GridConfig, JsonError> h = read_text<GridConfig>(file_text);
//
// and a member of type GridConfig, std::optional<GridConfig>, std::vector<GridConfig> or
// std::array<GridConfig, N> in another table is written and read through it.
//
// Members. `member<&R::field>(key, rule)` reads and writes R::field through the codec of
// its C++ type (`Codec<F>`); `member<&R::field, MyCodec>(key, rule)` names another codec;
// `member<R, [](auto& r) -> auto& { return r.inner.x; }>(key, rule)` reaches a field
// through an accessor, for a record whose members are another record's. The rules:
//   Rule::required   must be present; null is refused like any value of the wrong type.
//   Rule::optional   missing or null: not given. The field must be a std::optional.
//   Rule::defaulted  missing: the field keeps the value the record was built with (R{});
//                    null is refused.
//   Rule::sparse     (`sparse<&R::field>(key)`) read as Rule::defaulted (a std::optional
//                    field: as Rule::optional), and written only when the field differs from
//                    its value in R{}: a member added to a record later, so that values
//                    without it are written exactly as before.
// Unknown keys are skipped with their values. A key met twice fails with "duplicate
// field" (only documents read from text can hold one; a generic tree already kept the
// last). After the last member, the first missing required member in table order fails
// with "missing field". The array form lists the members' values in table order; it
// may stop early only after `min_elements` (default: all of them), the members left off
// keeping their initial values, and it holds at most `max_elements` (default: all of them).
//
// Codecs. `Codec<T>` writes and reads one C++ type: bool ("a boolean"), double ("f64"),
// std::uint32_t ("u32"), std::uint64_t ("u64"), std::string ("a string"), enumerations
// with wire names (enums.hpp), std::optional<T> (null when absent), std::vector<T> ("a
// sequence"), std::array<T, N>, Vec2 and Vec3 (fixed-size groups as arrays, "an array of
// length N"), described records and `Value`. A codec of one's own has the shape
//
//     struct MyCodec {
//         static void write(Out& out, const T& value);
//         static Result<void, JsonError> read(const Value& value, T& out, const ReadContext& context);
//         // optional; without it the text path reads the whole value, then calls read:
//         static Result<void, JsonError> read_text(Parser& parser, T& out, const ReadContext& context);
//     };
//
// A type whose codec has no `read` is only written; a table holding such a member gives
// a record that can be written but not read (a reader for it does not compile).
//
// Reading paths. `ReadContext::path` tells the readers where the value came from:
//   tree      a command argument, parsed and normalized (keys sorted, one each);
//   buffered  the payload of an operation, captured whole and then read;
//   text      a recording file read straight from its text, members in document order,
//             errors with line and column.
// They differ in a few texts: an enumeration given as an object whose value is an empty
// object is accepted only on the buffered path; an array with more elements than
// expected gives "expected fewer elements in array" on the tree path and "expected <k>
// elements in sequence" elsewhere; an enumeration on the text path that is neither a
// string nor an object gives "expected value". `null_number_as_nan` makes a null read as
// NaN where a number is required or defaulted (an optional number reads null as not
// given); it is set for operations held in recordings, whose non-finite numbers were
// written as null.
//
// Operations and other tagged values use the pieces directly, with `table_of<R>()`:
// `write_members` writes a record's members into an object the caller has opened,
// `read_members` reads a record from members held back from a larger object,
// `read_elements` from array elements. A codec that must see members as they come (a
// tag that may stand anywhere and may not repeat) gives its own `read_text` and walks
// the `Parser` itself; `placed(result, parser.position())` puts a later error where
// reading stopped.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/base/vec3.hpp"
#include "core/model/operation.hpp"
#include "core/model/recording.hpp"
#include "json/enums.hpp"
#include "json/error.hpp"
#include "json/parser.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace korvel::json {

enum class ReadPath : std::uint8_t { tree, buffered, text };

struct ReadContext {
    ReadPath path = ReadPath::tree;
    bool null_number_as_nan = false;
};

enum class Rule : std::uint8_t { required, optional, defaulted, sparse };

// ---- Codecs ----

template <class T>
struct Codec;

template <class T>
concept Writable = requires(Out& out, const T& value) { Codec<T>::write(out, value); };

template <class C, class T>
concept CodecReads = requires(const Value& v, T& out, const ReadContext& c) {
    { C::read(v, out, c) } -> std::same_as<Result<void, JsonError>>;
};

template <class T>
concept Readable = CodecReads<Codec<T>, T>;

namespace detail {

template <class C, class T>
concept CodecReadsText = requires(Parser& p, T& out, const ReadContext& c) {
    { C::read_text(p, out, c) } -> std::same_as<Result<void, JsonError>>;
};

// Reads one value from text with codec C: through its own text reader when it has one,
// else by reading the whole value first; an error then stands at the value's last byte.
template <class C, class T>
Result<void, JsonError> read_text_with(Parser& p, T& out, const ReadContext& context) {
    if constexpr (CodecReadsText<C, T>) {
        return C::read_text(p, out, context);
    } else {
        Value v;
        KORVEL_TRY(p.parse_value(v));
        return placed(C::read(v, out, context), p.position());
    }
}

// Reads a fixed number of elements through codec C (the element part of std::array).
template <class C, class T>
Result<void, JsonError> read_fixed(const Value& v, std::span<T> out, std::string_view expecting,
                                   const ReadContext& context) {
    if (!v.is_array()) return JsonError(invalid_type(describe(v), expecting));
    const Value::Array& elements = v.as_array();
    const std::size_t n = std::min(elements.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) {
        KORVEL_TRY(C::read(elements[i], out[i], context));
    }
    if (elements.size() < out.size()) {
        return JsonError(invalid_length(elements.size(), expecting));
    }
    if (elements.size() > out.size()) {
        return JsonError(invalid_length(elements.size(), context.path == ReadPath::tree
                                                             ? std::string("fewer elements in array")
                                                             : elements_in_sequence(out.size())));
    }
    return {};
}

std::string array_of_length(std::size_t n);

// Reads an enumeration by the wire-name rules into its discriminant.
Result<void, JsonError> read_enum(const Value& v, Names names, std::size_t& index,
                                  const ReadContext& context);
// The text path's first step for an enumeration: only a string or an object may start it.
Result<void, JsonError> check_enum_start(Parser& p);

}  // namespace detail

template <>
struct Codec<bool> {
    static constexpr std::string_view expecting = "a boolean";
    static void write(Out& out, bool b) { out.boolean(b); }
    static Result<void, JsonError> read(const Value& v, bool& out, const ReadContext& context);
};

template <>
struct Codec<double> {
    static constexpr std::string_view expecting = "f64";
    static void write(Out& out, double x) { out.number(x); }
    static Result<void, JsonError> read(const Value& v, double& out, const ReadContext& context);
};

template <>
struct Codec<std::uint32_t> {
    static constexpr std::string_view expecting = "u32";
    static void write(Out& out, std::uint32_t n) { out.unsigned_integer(n); }
    static Result<void, JsonError> read(const Value& v, std::uint32_t& out, const ReadContext& context);
};

template <>
struct Codec<std::uint64_t> {
    static constexpr std::string_view expecting = "u64";
    static void write(Out& out, std::uint64_t n) { out.unsigned_integer(n); }
    static Result<void, JsonError> read(const Value& v, std::uint64_t& out, const ReadContext& context);
};

template <>
struct Codec<std::string> {
    static constexpr std::string_view expecting = "a string";
    static void write(Out& out, const std::string& s) { out.string(s); }
    static Result<void, JsonError> read(const Value& v, std::string& out, const ReadContext& context);
};

// Free JSON, kept as it is.
template <>
struct Codec<Value> {
    static void write(Out& out, const Value& v) { write_value(out, v); }
    static Result<void, JsonError> read(const Value& v, Value& out, const ReadContext&) {
        out = v;
        return {};
    }
    static Result<void, JsonError> read_text(Parser& p, Value& out, const ReadContext&) {
        return p.parse_value(out);
    }
};

template <WireEnum E>
struct Codec<E> {
    static void write(Out& out, E e) { out.string(wire_name(e)); }

    static Result<void, JsonError> read(const Value& v, E& out, const ReadContext& context)
        requires ReadableEnum<E>
    {
        std::size_t index = 0;
        KORVEL_TRY(detail::read_enum(v, EnumTraits<E>::names, index, context));
        out = static_cast<E>(index);
        return {};
    }

    static Result<void, JsonError> read_text(Parser& p, E& out, const ReadContext& context)
        requires ReadableEnum<E>
    {
        KORVEL_TRY(detail::check_enum_start(p));
        Value v;
        KORVEL_TRY(p.parse_value(v));
        return placed(read(v, out, context), p.position());
    }
};

// A scenario's name: a string that names a built-in scenario or could be a scenario file's id
// (whether such a file exists is not the reader's business). Anything else fails with the
// unknown-variant text that lists the built-ins.
template <>
struct Codec<ScenarioId> {
    static void write(Out& out, const ScenarioId& id) { out.string(id.name()); }
    static Result<void, JsonError> read(const Value& v, ScenarioId& out, const ReadContext& context);
    static Result<void, JsonError> read_text(Parser& p, ScenarioId& out, const ReadContext& context);
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(Out& out, const std::optional<T>& v) {
        if (v) {
            Codec<T>::write(out, *v);
        } else {
            out.null();
        }
    }

    static Result<void, JsonError> read(const Value& v, std::optional<T>& out, const ReadContext& context)
        requires Readable<T>
    {
        if (v.is_null()) {
            out.reset();
            return {};
        }
        return Codec<T>::read(v, out.emplace(), context);
    }

    static Result<void, JsonError> read_text(Parser& p, std::optional<T>& out, const ReadContext& context)
        requires Readable<T>
    {
        if (p.peek() == 'n') {
            Value null;
            KORVEL_TRY(p.parse_value(null));
            out.reset();
            return {};
        }
        return detail::read_text_with<Codec<T>>(p, out.emplace(), context);
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static constexpr std::string_view expecting = "a sequence";

    static void write(Out& out, const std::vector<T>& list) {
        out.begin_array();
        for (const T& element : list) Codec<T>::write(out, element);
        out.end_array();
    }

    static Result<void, JsonError> read(const Value& v, std::vector<T>& out, const ReadContext& context)
        requires Readable<T>
    {
        if (!v.is_array()) return JsonError(invalid_type(describe(v), expecting));
        out.clear();
        out.reserve(v.as_array().size());
        for (const Value& element : v.as_array()) {
            KORVEL_TRY(Codec<T>::read(element, out.emplace_back(), context));
        }
        return {};
    }

    static Result<void, JsonError> read_text(Parser& p, std::vector<T>& out, const ReadContext& context)
        requires Readable<T>
    {
        if (p.peek() != '[') {
            Value v;
            KORVEL_TRY(p.parse_value(v));
            return p.error_here(invalid_type(describe(v), expecting));
        }
        KORVEL_TRY(p.begin_array());
        out.clear();
        for (;;) {
            KORVEL_ASSIGN_OR_RETURN(const bool more, p.next_element());
            if (!more) return {};
            KORVEL_TRY(detail::read_text_with<Codec<T>>(p, out.emplace_back(), context));
        }
    }
};

template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static void write(Out& out, const std::array<T, N>& group) {
        out.begin_array();
        for (const T& element : group) Codec<T>::write(out, element);
        out.end_array();
    }

    static Result<void, JsonError> read(const Value& v, std::array<T, N>& out, const ReadContext& context)
        requires Readable<T>
    {
        return detail::read_fixed<Codec<T>, T>(v, std::span<T>(out), detail::array_of_length(N), context);
    }
};

template <>
struct Codec<Vec2> {
    static void write(Out& out, const Vec2& v) { Codec<std::array<double, 2>>::write(out, {v.x, v.y}); }
    static Result<void, JsonError> read(const Value& v, Vec2& out, const ReadContext& context);
};

template <>
struct Codec<Vec3> {
    static void write(Out& out, const Vec3& v) { Codec<std::array<double, 3>>::write(out, {v.x, v.y, v.z}); }
    static Result<void, JsonError> read(const Value& v, Vec3& out, const ReadContext& context);
};

// ---- Member tables ----

template <class R>
struct Member {
    std::string_view key;
    Rule rule;
    void (*write)(Out&, const R&);
    bool (*written)(const R&);  // whether the member is written; null: always
    Result<void, JsonError> (*read)(const Value&, R&, const ReadContext&);  // null for a member only written
    Result<void, JsonError> (*read_text)(Parser&, R&, const ReadContext&);  // likewise
    bool reads;  // whether read and read_text are set
};

template <class R>
struct RecordTable {
    std::string_view expecting;  // "struct Pattern": the record in "invalid type" texts
    std::span<const Member<R>> members;
    std::size_t min_elements;  // array form: fewer elements than this fail
    std::size_t max_elements;  // array form: more elements than this fail
};

// Specialise for each record: `expecting`, `members` and, when the array form may leave
// members off its end, `min_elements`; when it may not hold the last members, `max_elements`.
template <class R>
struct RecordTraits;

template <class R>
concept DescribedRecord = requires {
    RecordTraits<R>::expecting;
    RecordTraits<R>::members;
};

inline constexpr std::size_t kMaxMembers = 64;

template <DescribedRecord R>
constexpr RecordTable<R> table_of() {
    constexpr auto& members = RecordTraits<R>::members;
    static_assert(members.size() <= kMaxMembers, "too many members for one record");
    std::size_t min = members.size();
    if constexpr (requires { RecordTraits<R>::min_elements; }) min = RecordTraits<R>::min_elements;
    std::size_t max = members.size();
    if constexpr (requires { RecordTraits<R>::max_elements; }) max = RecordTraits<R>::max_elements;
    return RecordTable<R>{RecordTraits<R>::expecting, std::span<const Member<R>>(members), min, max};
}

// Whether every member of R can be read.
template <DescribedRecord R>
constexpr bool record_reads() {
    for (const Member<R>& m : RecordTraits<R>::members) {
        if (!m.reads) return false;
    }
    return true;
}

namespace detail {

template <class T>
struct IsStdOptional : std::false_type {};
template <class T>
struct IsStdOptional<std::optional<T>> : std::true_type {};

template <class P>
struct MemberPointer;
template <class R, class F>
struct MemberPointer<F R::*> {
    using record = R;
};

template <class R, auto Access, class C>
struct FieldOps {
    using F = std::remove_cvref_t<std::invoke_result_t<decltype(Access), R&>>;
    static void write(Out& out, const R& r) { C::write(out, std::invoke(Access, r)); }
    static Result<void, JsonError> read(const Value& v, R& r, const ReadContext& context) {
        return C::read(v, std::invoke(Access, r), context);
    }
    static Result<void, JsonError> read_text(Parser& p, R& r, const ReadContext& context) {
        return read_text_with<C>(p, std::invoke(Access, r), context);
    }
    static bool differs_from_default(const R& r) {
        static const R fresh{};
        return !(std::invoke(Access, r) == std::invoke(Access, fresh));
    }
};

// Not constexpr on purpose: a table that breaks the rule fails to compile here.
void an_optional_member_must_be_a_std_optional();

template <class R, auto Access, class C>
consteval Member<R> make_member(std::string_view key, Rule rule) {
    using Ops = FieldOps<R, Access, C>;
    using F = typename Ops::F;
    if (rule == Rule::optional && !IsStdOptional<F>::value) an_optional_member_must_be_a_std_optional();
    Member<R> m{key, rule, &Ops::write, nullptr, nullptr, nullptr, false};
    if constexpr (CodecReads<C, F>) {
        m.read = &Ops::read;
        m.read_text = &Ops::read_text;
        m.reads = true;
    }
    return m;
}

template <class F, class C>
using CodecOr = std::conditional_t<std::is_void_v<C>, Codec<F>, C>;

}  // namespace detail

// A member reached through a pointer to a data member of R.
template <auto Field, class C = void>
    requires std::is_member_object_pointer_v<decltype(Field)>
consteval auto member(std::string_view key, Rule rule) {
    using R = typename detail::MemberPointer<decltype(Field)>::record;
    using F = std::remove_cvref_t<std::invoke_result_t<decltype(Field), R&>>;
    return detail::make_member<R, Field, detail::CodecOr<F, C>>(key, rule);
}

// A member reached through an accessor: a captureless callable that takes R& (or
// const R&) and returns a reference to the field.
template <class R, auto Access, class C = void>
consteval Member<R> member(std::string_view key, Rule rule) {
    using F = std::remove_cvref_t<std::invoke_result_t<decltype(Access), R&>>;
    return detail::make_member<R, Access, detail::CodecOr<F, C>>(key, rule);
}

// A member written only when it differs from its value in R{} (Rule::sparse), through a
// pointer to a data member or through an accessor.
template <auto Field, class C = void>
    requires std::is_member_object_pointer_v<decltype(Field)>
consteval auto sparse(std::string_view key) {
    using R = typename detail::MemberPointer<decltype(Field)>::record;
    using F = std::remove_cvref_t<std::invoke_result_t<decltype(Field), R&>>;
    Member<R> m = detail::make_member<R, Field, detail::CodecOr<F, C>>(key, Rule::sparse);
    m.written = &detail::FieldOps<R, Field, detail::CodecOr<F, C>>::differs_from_default;
    return m;
}

template <class R, auto Access, class C = void>
consteval Member<R> sparse(std::string_view key) {
    using F = std::remove_cvref_t<std::invoke_result_t<decltype(Access), R&>>;
    Member<R> m = detail::make_member<R, Access, detail::CodecOr<F, C>>(key, Rule::sparse);
    m.written = &detail::FieldOps<R, Access, detail::CodecOr<F, C>>::differs_from_default;
    return m;
}

// Member lists joined into one table, in the order given: a record that embeds another
// record's fields (as a base) lists them flat among its own.
template <class R, std::size_t... N>
consteval std::array<Member<R>, (N + ...)> joined(const std::array<Member<R>, N>&... parts) {
    std::array<Member<R>, (N + ...)> out{};
    std::size_t i = 0;
    ((std::copy(parts.begin(), parts.end(), out.begin() + static_cast<std::ptrdiff_t>(i)), i += N), ...);
    return out;
}

// ---- Writing and reading with a table ----

// The members of `r`, each as key and value, into an object the caller has opened.
template <class R>
void write_members(Out& out, const RecordTable<R>& table, const R& r) {
    for (const Member<R>& m : table.members) {
        if (m.written != nullptr && !m.written(r)) continue;
        out.key(m.key);
        m.write(out, r);
    }
}

template <class R>
void write_record(Out& out, const RecordTable<R>& table, const R& r) {
    out.begin_object();
    write_members(out, table, r);
    out.end_object();
}

namespace detail {

template <class R>
std::size_t find_member(const RecordTable<R>& table, std::string_view key) {
    for (std::size_t i = 0; i < table.members.size(); ++i) {
        if (table.members[i].key == key) return i;
    }
    return table.members.size();
}

template <class R>
const Member<R>* first_missing(const RecordTable<R>& table, const std::array<bool, kMaxMembers>& seen) {
    for (std::size_t i = 0; i < table.members.size(); ++i) {
        if (!seen[i] && table.members[i].rule == Rule::required) return &table.members[i];
    }
    return nullptr;
}

}  // namespace detail

// Reads `out` from the members of an object, in the order given.
template <class R>
Result<void, JsonError> read_members(const RecordTable<R>& table, std::span<const Value::Member> members,
                                     R& out, const ReadContext& context) {
    std::array<bool, kMaxMembers> seen{};
    for (const Value::Member& given : members) {
        const std::size_t i = detail::find_member(table, given.key);
        if (i == table.members.size()) continue;
        if (seen[i]) return JsonError(duplicate_field(given.key));
        seen[i] = true;
        KORVEL_TRY(table.members[i].read(given.value, out, context));
    }
    if (const Member<R>* m = detail::first_missing(table, seen)) {
        return JsonError(missing_field(m->key));
    }
    return {};
}

// Reads `out` from the array form: the members' values in table order.
template <class R>
Result<void, JsonError> read_elements(const RecordTable<R>& table, std::span<const Value> elements, R& out,
                                      const ReadContext& context) {
    const std::size_t k = table.max_elements;
    const std::size_t n = std::min(elements.size(), k);
    for (std::size_t i = 0; i < n; ++i) {
        KORVEL_TRY(table.members[i].read(elements[i], out, context));
    }
    if (elements.size() < table.min_elements) {
        return JsonError(invalid_length(elements.size(), with_elements(table.expecting, k)));
    }
    if (elements.size() > k) {
        return JsonError(invalid_length(elements.size(), context.path == ReadPath::tree
                                                             ? std::string("fewer elements in array")
                                                             : elements_in_sequence(k)));
    }
    return {};
}

// Reads `out` from an object or its array form.
template <class R>
Result<void, JsonError> read_record(const RecordTable<R>& table, const Value& v, R& out,
                                    const ReadContext& context) {
    if (v.is_object())
        return read_members(table, std::span<const Value::Member>(v.as_object()), out, context);
    if (v.is_array()) return read_elements(table, std::span<const Value>(v.as_array()), out, context);
    return JsonError(invalid_type(describe(v), table.expecting));
}

// Reads `out` straight from text: members in document order, errors with their position.
template <class R>
Result<void, JsonError> read_record_text(const RecordTable<R>& table, Parser& p, R& out,
                                         const ReadContext& context) {
    const int first = p.peek();
    if (first == '{') {
        KORVEL_TRY(p.begin_object());
        std::array<bool, kMaxMembers> seen{};
        std::string key;
        for (;;) {
            KORVEL_ASSIGN_OR_RETURN(const bool more, p.next_member(key));
            if (!more) break;
            const std::size_t i = detail::find_member(table, key);
            if (i == table.members.size()) {
                KORVEL_TRY(p.skip_value());
                continue;
            }
            if (seen[i]) return p.error_here(duplicate_field(key));
            seen[i] = true;
            KORVEL_TRY(table.members[i].read_text(p, out, context));
        }
        if (const Member<R>* m = detail::first_missing(table, seen)) {
            return p.error_here(missing_field(m->key));
        }
        return {};
    }
    if (first == '[') {
        KORVEL_TRY(p.begin_array());
        const std::size_t k = table.max_elements;
        for (std::size_t i = 0; i < k; ++i) {
            KORVEL_ASSIGN_OR_RETURN(const bool more, p.next_element());
            if (!more) {
                if (i < table.min_elements) {
                    return p.error_here(invalid_length(i, with_elements(table.expecting, k)));
                }
                return {};
            }
            KORVEL_TRY(table.members[i].read_text(p, out, context));
        }
        // Elements beyond the last member: count them for the message.
        std::size_t n = k;
        for (;;) {
            KORVEL_ASSIGN_OR_RETURN(const bool more, p.next_element());
            if (!more) break;
            KORVEL_TRY(p.skip_value());
            ++n;
        }
        if (n > k) return p.error_here(invalid_length(n, elements_in_sequence(k)));
        return {};
    }
    Value v;
    KORVEL_TRY(p.parse_value(v));
    return p.error_here(invalid_type(describe(v), table.expecting));
}

template <DescribedRecord R>
struct Codec<R> {
    static void write(Out& out, const R& r) { write_record(out, table_of<R>(), r); }

    static Result<void, JsonError> read(const Value& v, R& out, const ReadContext& context)
        requires(record_reads<R>())
    {
        return read_record(table_of<R>(), v, out, context);
    }

    static Result<void, JsonError> read_text(Parser& p, R& out, const ReadContext& context)
        requires(record_reads<R>())
    {
        return read_record_text(table_of<R>(), p, out, context);
    }
};

// ---- Whole values ----

template <Writable T>
void append_compact(std::string& buffer, const T& value) {
    TextOut out(buffer, Layout::compact);
    Codec<T>::write(out, value);
}

template <Writable T>
std::string to_compact(const T& value) {
    std::string text;
    append_compact(text, value);
    return text;
}

template <Writable T>
std::string to_pretty(const T& value) {
    std::string text;
    TextOut out(text, Layout::pretty);
    Codec<T>::write(out, value);
    return text;
}

// The generic tree of `value`: keys in ascending byte order at every depth.
template <Writable T>
Value to_tree(const T& value) {
    TreeOut out;
    Codec<T>::write(out, value);
    return normalized(out.take());
}

template <Writable T>
std::string to_sorted(const T& value) {
    return to_compact(to_tree(value));
}

// Reads a T from a parsed value (a generic tree, or a value captured from text).
template <Readable T>
Result<T, JsonError> read_value(const Value& v, const ReadContext& context = {}) {
    T out{};
    KORVEL_TRY(Codec<T>::read(v, out, context));
    return out;
}

// Reads a T from a whole text that holds exactly one value; errors carry their position.
template <Readable T>
Result<T, JsonError> read_text(std::string_view text, const ReadContext& context = {ReadPath::text}) {
    Parser p(text);
    T out{};
    KORVEL_TRY(detail::read_text_with<Codec<T>>(p, out, context));
    KORVEL_TRY(p.finish());
    return out;
}

}  // namespace korvel::json
