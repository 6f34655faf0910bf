/*
 * Writes an Operation as an object tagged by "op", and reads it from a parsed value or straight
 * from a parser. Writing puts the tag first, then the payload members through the matching record
 * table. Reading maps the tag to a variant index and calls that entry of kReaders, a set of
 * per-alternative readers built once for object members and once for array elements. Each reader
 * fills a fresh alternative that replaces `out` only on success.
 */
#include "json/operation.hpp"

#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel::json {

namespace {

// The two operations whose payload is a record of its own, written and read by its table.
template <class V>
struct Newtype : std::false_type {};

// MoveStage's payload is its `move` member: the StageMove table reads and writes those members
// flat beside "op", with no key of their own.
template <>
struct Newtype<op::MoveStage> : std::true_type {
    using Payload = StageMove;
    static Payload& payload(op::MoveStage& v) { return v.move; }
    static const Payload& payload(const op::MoveStage& v) { return v.move; }
};

template <>
struct Newtype<op::GrabImage> : std::true_type {
    using Payload = ImageRequest;
    static Payload& payload(op::GrabImage& v) { return v.request; }
    static const Payload& payload(const op::GrabImage& v) { return v.request; }
};

// Newtypes go through their payload's table and other described records through their own. Any
// other alternative writes nothing, leaving {"op":"<name>"}.
template <class V>
void write_payload(Out& out, const V& v) {
    if constexpr (Newtype<V>::value) {
        write_members(out, table_of<typename Newtype<V>::Payload>(), Newtype<V>::payload(v));
    } else if constexpr (DescribedRecord<V>) {
        write_members(out, table_of<V>(), v);
    }
}

// The members beside the tag ("op" among them: no payload has a member of that name, so
// the record readers skip it like any unknown key), or the elements after the name.
using Members = std::span<const Value::Member>;
using Elements = std::span<const Value>;

template <class R>
Result<void, JsonError> read_from(const RecordTable<R>& table, Members members, R& out,
                                  const ReadContext& context) {
    return read_members(table, members, out, context);
}

template <class R>
Result<void, JsonError> read_from(const RecordTable<R>& table, Elements elements, R& out,
                                  const ReadContext& context) {
    return read_elements(table, elements, out, context);
}

template <class V, class Source>
Result<void, JsonError> read_payload(Source source, V& v, const ReadContext& context) {
    if constexpr (Newtype<V>::value) {
        return read_from(table_of<typename Newtype<V>::Payload>(), source, Newtype<V>::payload(v), context);
    } else if constexpr (DescribedRecord<V>) {
        return read_from(table_of<V>(), source, v, context);
    } else if constexpr (std::is_same_v<Source, Elements>) {
        // An operation without payload takes no element after its name.
        if (!source.empty()) return JsonError(invalid_length(source.size(), elements_in_sequence(0)));
        // An empty source passes; ["pump",1] leaves one element and fails as "invalid length 1,
        // expected 0 elements in sequence".
        return {};
    } else {
        return {};  // every member beside the tag is skipped
    }
}

template <std::size_t I, class Source>
Result<void, JsonError> read_variant(Source source, Operation& out, const ReadContext& context) {
    std::variant_alternative_t<I, Operation> v{};
    KORVEL_TRY(read_payload(source, v, context));
    out.template emplace<I>(std::move(v));
    return {};
}

template <class Source>
using VariantReader = Result<void, JsonError> (*)(Source, Operation&, const ReadContext&);

template <class Source, std::size_t... I>
constexpr std::array<VariantReader<Source>, sizeof...(I)> variant_readers(std::index_sequence<I...>) {
    return {&read_variant<I, Source>...};
}

// One reader per variant, by index.
template <class Source>
constexpr auto kReaders = variant_readers<Source>(std::make_index_sequence<kOperationCount>());

// A non-string tag fails as an invalid type, and an unknown name fails with the list of known
// names. `index` is written only on success.
Result<void, JsonError> read_tag(const Value& tag, std::size_t& index) {
    if (!tag.is_string()) return JsonError(invalid_type(describe(tag), "variant identifier"));
    const std::optional<std::size_t> i = find_name(operation_names(), tag.as_string());
    if (!i) return JsonError(unknown_variant(tag.as_string(), operation_names()));
    index = *i;
    return {};
}

// Payloads are read on the buffered path, whichever path brought the operation.
ReadContext payload_context(const ReadContext& context) {
    // Only the path changes; null_number_as_nan is carried over from the caller.
    return ReadContext{ReadPath::buffered, context.null_number_as_nan};
}

}  // namespace

Names operation_names() {
    // Filled once, on the first call, from operation_name(i) for every index; C++ runs a local
    // static's initialization only once.
    static const std::array<std::string_view, kOperationCount> names = [] {
        std::array<std::string_view, kOperationCount> all{};
        for (std::size_t i = 0; i < kOperationCount; ++i) all[i] = operation_name(i);
        return all;
    }();
    return names;
}

void Codec<Operation>::write(Out& out, const Operation& operation) {
    out.begin_object();
    out.key("op");
    out.string(operation_name(operation));
    std::visit([&out](const auto& v) { write_payload(out, v); }, operation);
    out.end_object();
}

Result<void, JsonError> Codec<Operation>::read(const Value& v, Operation& out, const ReadContext& context) {
    if (v.is_object()) {
        const Value::Object& members = v.as_object();
        std::optional<std::size_t> index;
        // Every member is scanned for the tag before any payload is read, so a bad, repeated or
        // missing "op" is reported ahead of any payload fault.
        for (const Value::Member& m : members) {
            if (m.key != "op") continue;
            if (index) return JsonError(duplicate_field("op"));
            std::size_t i = 0;
            KORVEL_TRY(read_tag(m.value, i));
            index = i;
        }
        if (!index) return JsonError(missing_field("op"));
        return kReaders<Members>[*index](Members(members), out, payload_context(context));
    }
    if (v.is_array()) {
        const Value::Array& elements = v.as_array();
        if (elements.empty()) return JsonError(missing_field("op"));
        std::size_t index = 0;
        KORVEL_TRY(read_tag(elements[0], index));
        // subspan(1) drops the name: ["set_focus","ion",0.004] hands ["ion",0.004] to the reader,
        // in table order.
        return kReaders<Elements>[index](Elements(elements).subspan(1), out, payload_context(context));
    }
    return JsonError(invalid_type(describe(v), expecting));
}

Result<void, JsonError> Codec<Operation>::read_text(Parser& p, Operation& out, const ReadContext& context) {
    // Anything but an object, including the array form, is parsed whole and read through read().
    // Its errors take the parser's position after that value.
    if (p.peek() != '{') {
        Value whole;
        KORVEL_TRY(p.parse_value(whole));
        return placed(read(whole, out, context), p);
    }
    KORVEL_TRY(p.begin_object());
    Value::Object held;
    std::optional<std::size_t> index;
    std::string key;
    for (;;) {
        KORVEL_ASSIGN_OR_RETURN(const bool more, p.next_member(key));
        if (!more) break;
        if (key == "op") {
            if (index) return p.error_here(duplicate_field("op"));
            Value tag;
            KORVEL_TRY(p.parse_value(tag));
            std::size_t i = 0;
            // read_tag gives no position, so the error takes the parser's position just after the
            // tag's value.
            KORVEL_TRY(placed(read_tag(tag, i), p));
            index = i;
            continue;
        }
        // Other members are kept in text order; unlike the list in read(), the held list never
        // contains "op".
        held.push_back({std::move(key), Value()});
        KORVEL_TRY(p.parse_value(held.back().value));
    }
    if (!index) return p.error_here(missing_field("op"));
    // The payload sees only the held members. Any of its errors without a position of its own gets
    // the parser's position after the object has ended.
    return placed(kReaders<Members>[*index](Members(held), out, payload_context(context)), p);
}

}  // namespace korvel::json
