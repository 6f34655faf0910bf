/*
 * Formats numbers and strings as JSON text and provides two `Out` sinks: `TextOut` lays text into
 * a caller-owned buffer and `TreeOut` builds a `Value` tree. `write_value` walks a `Value` and
 * drives any `Out` in held order. `to_compact`, `to_pretty` and `to_sorted` pair it with a
 * `TextOut`; `to_sorted` normalizes first unless the tree already is normalized. `TextOut` keeps
 * one flag per open container for commas and indentation. `TreeOut` keeps pointers to open
 * containers plus the key awaiting its value. Both rely on paired begin/end calls and on a key
 * before each object value.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>

#include "core/base/shortest.hpp"
#include "json/utf8.hpp"

namespace korvel::json {

void append_number(std::string& out, double value) {
    // signbit also catches -0.0, so the sign is written once and the rest works on a non-negative
    // value.
    if (std::signbit(value)) {
        out += '-';
        value = -value;
    }
    // Zero has no shortest digits to print; negative zero comes out as "-0.0".
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    // Positional from 1e-5 up to below 1e16, else "d[.ddd]e(+|-)x".
    const ShortestDigits d = shortest_digits(value);
    // The exponent is the power of ten of the first digit, as the scientific branch below shows.
    if (d.exponent >= -5 && d.exponent <= 15) {
        append_positional(out, d);
        // When the last digit sits at or left of the units place, the text has no fraction. 30000
        // (digits "3", exponent 4) gets ".0"; 12.5 (digits "125", exponent 1) does not.
        if (d.exponent >= d.count - 1) out += ".0";
        return;
    }
    // Scientific form: digits "25" with exponent -10 give "2.5e-10"; digit "1" with exponent 16
    // gives "1e+16".
    out += d.digits[0];
    if (d.count > 1) {
        out += '.';
        out.append(d.digits + 1, static_cast<std::size_t>(d.count - 1));
    }
    out += 'e';
    out += d.exponent > 0 ? '+' : '-';
    // Decimal exponents of a double have at most three digits.
    char exponent[8];
    const auto r =
        std::to_chars(exponent, exponent + sizeof exponent, d.exponent > 0 ? d.exponent : -d.exponent);
    out.append(exponent, r.ptr);
}

void append_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Printable ASCII other than quote and backslash stays in the run and is copied in bulk
        // later.
        if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0x80) {
            std::size_t bad = 0;
            // A valid multi-byte sequence is copied unchanged as part of the run.
            if (const int length = utf8::sequence(text, i, bad); length > 0) {
                i += static_cast<std::size_t>(length);
                continue;
            }
            // One replacement character for the longest broken start of a sequence.
            out.append(text.data() + run, i - run);
            out += "\xEF\xBF\xBD";
            // When bad lies past i, the broken bytes up to bad get one U+FFFD and scanning resumes
            // at bad; when the lead byte itself is wrong, only that byte is replaced. In
            // "\xE2\x82A", E2 82 become one U+FFFD and 'A' is then read normally. A truncated tail
            // sets bad to the size, which ends the loop.
            i = bad > i ? bad : i + 1;
            run = i;
            continue;
        }
        // Flush the pending run before writing the escape.
        out.append(text.data() + run, i - run);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
        ++i;
        run = i;
    }
    // Copy whatever run is still pending.
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

// ---- TextOut ----

void TextOut::indent(std::size_t depth) {
    buf_ += '\n';
    // Two spaces per open container level.
    buf_.append(2 * depth, ' ');
}

void TextOut::separate() {
    // Draining is checked only here, before a key or value, so the buffer can grow past piece_ by
    // one item. Closing brackets and the final tail stay for the caller.
    if (drain_ && buf_.size() >= piece_) {
        drain_(buf_);
        buf_.clear();
    }
    // A value right after its key gets no comma and no line break.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (has_items_.empty()) return;  // the outermost value
    // The first item of a container gets no comma; later ones do. Pretty indentation depth is the
    // count of open containers.
    const bool later = has_items_.back();
    has_items_.back() = true;
    if (later) buf_ += ',';
    if (layout_ == Layout::pretty) indent(has_items_.size());
}

void TextOut::open(char bracket) {
    separate();
    buf_ += bracket;
    has_items_.push_back(false);
}

void TextOut::close(char bracket) {
    const bool had_items = has_items_.back();
    has_items_.pop_back();
    // An empty container closes without a line break, giving "{}" or "[]".
    if (had_items && layout_ == Layout::pretty) indent(has_items_.size());
    buf_ += bracket;
}

void TextOut::begin_object() { open('{'); }
void TextOut::end_object() { close('}'); }
void TextOut::begin_array() { open('['); }
void TextOut::end_array() { close(']'); }

void TextOut::key(std::string_view name) {
    // The separator goes before the key; after_key_ then suppresses it for the value.
    separate();
    append_string(buf_, name);
    buf_ += layout_ == Layout::pretty ? ": " : ":";
    after_key_ = true;
}

void TextOut::null() {
    separate();
    buf_ += "null";
}

void TextOut::boolean(bool b) {
    separate();
    buf_ += b ? "true" : "false";
}

void TextOut::number(double x) {
    separate();
    // JSON has no text for infinity or NaN, so these become null.
    if (std::isfinite(x)) {
        append_number(buf_, x);
    } else {
        buf_ += "null";
    }
}

void TextOut::unsigned_integer(std::uint64_t n) {
    separate();
    // 24 bytes hold the 20 digits of the largest uint64 or a sign plus 19 digits of an int64.
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    buf_.append(digits, r.ptr);
}

void TextOut::signed_integer(std::int64_t n) {
    separate();
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    buf_.append(digits, r.ptr);
}

void TextOut::string(std::string_view text) {
    separate();
    append_string(buf_, text);
}

// ---- TreeOut ----

Value& TreeOut::place(Value v) {
    // With nothing open, the value becomes the root; a later top-level value replaces it.
    if (open_.empty()) {
        root_ = std::move(v);
        return root_;
    }
    // Only the innermost open container grows, and an outer container is not touched while an
    // inner one is open, so the pointers in open_ stay valid.
    Value& container = *open_.back();
    if (container.is_array()) {
        container.as_array().push_back(std::move(v));
        return container.as_array().back();
    }
    // Inside an object the value pairs with the key given last, which is then cleared.
    container.as_object().push_back({std::move(pending_key_), std::move(v)});
    pending_key_.clear();
    return container.as_object().back().value;
}

// The new container is both placed in its parent and pushed as the innermost open one.
void TreeOut::begin_object() { open_.push_back(&place(Value(Value::Object{}))); }
void TreeOut::end_object() { open_.pop_back(); }
void TreeOut::begin_array() { open_.push_back(&place(Value(Value::Array{}))); }
void TreeOut::end_array() { open_.pop_back(); }
void TreeOut::key(std::string_view name) { pending_key_.assign(name); }
void TreeOut::null() { place(Value()); }
void TreeOut::boolean(bool b) { place(Value(b)); }
// Matches TextOut: a non-finite number becomes null.
void TreeOut::number(double x) { place(std::isfinite(x) ? Value::floating(x) : Value()); }
void TreeOut::unsigned_integer(std::uint64_t n) { place(Value::unsigned_integer(n)); }
// A non-negative n is stored with the unsigned kind.
void TreeOut::signed_integer(std::int64_t n) { place(Value::signed_integer(n)); }
void TreeOut::string(std::string_view text) { place(Value(text)); }

// ---- Values ----

void write_value(Out& out, const Value& value) {
    switch (value.kind()) {
        case Value::Kind::null: out.null(); break;
        case Value::Kind::boolean: out.boolean(value.as_bool()); break;
        case Value::Kind::unsigned_integer: out.unsigned_integer(value.as_unsigned()); break;
        case Value::Kind::negative_integer: out.signed_integer(value.as_negative()); break;
        case Value::Kind::floating: out.number(value.as_float()); break;
        case Value::Kind::string: out.string(value.as_string()); break;
        case Value::Kind::array:
            out.begin_array();
            for (const Value& element : value.as_array()) write_value(out, element);
            out.end_array();
            break;
        case Value::Kind::object:
            out.begin_object();
            // Keys go out in held order, repeated keys included.
            for (const Value::Member& member : value.as_object()) {
                out.key(member.key);
                write_value(out, member.value);
            }
            out.end_object();
            break;
    }
}

std::string to_compact(const Value& value) {
    std::string text;
    TextOut out(text, Layout::compact);
    write_value(out, value);
    return text;
}

std::string to_pretty(const Value& value) {
    std::string text;
    TextOut out(text, Layout::pretty);
    write_value(out, value);
    return text;
}

std::string to_sorted(const Value& value) {
    // Skips copying the tree when its keys are already sorted and unique.
    if (is_normalized(value)) return to_compact(value);
    return to_compact(normalized(value));
}

}  // namespace korvel::json
