#pragma once
// The three written forms of JSON.
//
//   compact  no whitespace at all; object keys in the record's member order.
//   pretty   one member or element per line, two spaces of indentation per level,
//            ": " after a key, "{}" and "[]" for empty containers, no line break after
//            the last bracket.
//   sorted   the value becomes a generic tree (keys in ascending byte order at every
//            depth), which is then written compact.
//
// Record writers write to an `Out`, so one writer serves all three forms: a `TextOut`
// lays the text out compact or pretty into a buffer the caller owns; a `TreeOut` builds
// a `Value`, from which `to_sorted` writes the sorted form. Writers never fail: a
// number that is not finite is written as null, and the text of a string is always
// valid UTF-8 (a byte that does not belong to a valid UTF-8 sequence is written as
// U+FFFD).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace korvel::json {

// Appends the written form of a finite double: "-" for a negative value (negative zero
// included), then plain decimal for decimal exponents -5 to 15 ("30000.0", "12.5",
// "0.00001") and scientific notation otherwise ("1e-6", "2.5e-10", "1e+16"), always with
// the shortest digits that read back as the same double.
void append_number(std::string& out, double value);

// Appends `text` as a JSON string with its quotes and escapes.
void append_string(std::string& out, std::string_view text);

// The sink every writer writes to. Containers are opened and closed in pairs; inside an
// object every value is preceded by its `key`.
class Out {
public:
    virtual ~Out() = default;
    virtual void begin_object() = 0;
    virtual void key(std::string_view name) = 0;
    virtual void end_object() = 0;
    virtual void begin_array() = 0;
    virtual void end_array() = 0;
    virtual void null() = 0;
    virtual void boolean(bool b) = 0;
    virtual void number(double x) = 0;  // null when not finite
    virtual void unsigned_integer(std::uint64_t n) = 0;
    virtual void signed_integer(std::int64_t n) = 0;
    virtual void string(std::string_view text) = 0;
};

enum class Layout : std::uint8_t { compact, pretty };

// Writes JSON text, appending to `buffer`.
class TextOut final : public Out {
public:
    TextOut(std::string& buffer, Layout layout) : buf_(buffer), layout_(layout) {}
    // A long text in pieces: before a value, once the buffer holds at least `piece` bytes, it is
    // handed to `drain` and emptied; what is left at the end stays in the buffer.
    TextOut(std::string& buffer, Layout layout, std::function<void(std::string_view)> drain,
            std::size_t piece)
        : buf_(buffer), layout_(layout), drain_(std::move(drain)), piece_(piece) {}

    void begin_object() override;
    void key(std::string_view name) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool b) override;
    void number(double x) override;
    void unsigned_integer(std::uint64_t n) override;
    void signed_integer(std::int64_t n) override;
    void string(std::string_view text) override;

private:
    void separate();  // what stands before a member or element
    void open(char bracket);
    void close(char bracket);
    void indent(std::size_t depth);

    std::string& buf_;
    Layout layout_;
    std::function<void(std::string_view)> drain_;
    std::size_t piece_ = 0;
    std::vector<bool> has_items_;  // one entry per open container
    bool after_key_ = false;
};

// Builds a `Value` with the members in the order written.
class TreeOut final : public Out {
public:
    void begin_object() override;
    void key(std::string_view name) override;
    void end_object() override;
    void begin_array() override;
    void end_array() override;
    void null() override;
    void boolean(bool b) override;
    void number(double x) override;
    void unsigned_integer(std::uint64_t n) override;
    void signed_integer(std::int64_t n) override;
    void string(std::string_view text) override;

    // The value written (null if nothing was).
    Value take() { return std::move(root_); }

private:
    Value& place(Value v);

    Value root_;
    std::vector<Value*> open_;
    std::string pending_key_;
};

// Writes `value` with its members in the order they are held.
void write_value(Out& out, const Value& value);

std::string to_compact(const Value& value);
std::string to_pretty(const Value& value);
// The generic tree of `value` (see `normalized`), written compact.
std::string to_sorted(const Value& value);

}  // namespace korvel::json
