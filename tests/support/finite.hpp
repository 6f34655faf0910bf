#pragma once
// Where a value holds a number that is not finite: the paths of such numbers as its JSON form
// writes them ("ion.working_distance", "ops[3].t"), for the tests that feed extreme numbers
// through the doors and check that none comes out.

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/recording.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace testing {

class NonFiniteNumbers final : public korvel::json::Out {
public:
    void begin_object() override { open(false); }
    void key(std::string_view name) override { path_.back().key = std::string(name); }
    void end_object() override {
        path_.pop_back();
        next();
    }
    void begin_array() override { open(true); }
    void end_array() override {
        path_.pop_back();
        next();
    }
    void null() override { next(); }
    void boolean(bool) override { next(); }
    void number(double x) override {
        if (!std::isfinite(x)) found_.push_back(here());
        next();
    }
    void unsigned_integer(std::uint64_t) override { next(); }
    void signed_integer(std::int64_t) override { next(); }
    void string(std::string_view) override { next(); }

    const std::vector<std::string>& found() const { return found_; }

private:
    struct Level {
        bool array = false;
        std::size_t index = 0;
        std::string key;
    };
    void open(bool array) { path_.push_back(Level{array, 0, {}}); }
    // A value written: the next one in an array has the next index.
    void next() {
        if (!path_.empty() && path_.back().array) ++path_.back().index;
    }
    std::string here() const {
        std::string p;
        for (const Level& l : path_) {
            if (l.array) {
                p += '[';
                p += std::to_string(l.index);
                p += ']';
            } else {
                if (!p.empty()) p += ".";
                p += l.key;
            }
        }
        return p;
    }
    std::vector<Level> path_;
    std::vector<std::string> found_;
};

// The paths of the numbers in `value` that are not finite.
template <class T>
std::vector<std::string> non_finite_in(const T& value) {
    NonFiniteNumbers out;
    korvel::json::Codec<T>::write(out, value);
    return out.found();
}

// The entries of a recording that were applied. A refused entry keeps the payload it was
// refused for, a number that is not finite included (written as null, it is refused again on
// replay); an applied one must hold none.
inline korvel::Recording accepted_entries(korvel::Recording r) {
    std::erase_if(r.ops, [](const korvel::Recorded& e) { return e.error.has_value(); });
    return r;
}

}  // namespace testing
