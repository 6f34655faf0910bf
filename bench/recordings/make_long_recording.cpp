// Writes a long recording of a trainee's session in the form the program saves it, for the
// restore figures of bench/long_restore.mjs (and by hand):
//
//     build/bench/make_long_recording 1000000 /tmp/long.json [plain]
//
// The entries are bench/long_recording.hpp's mix from its fixed seed, so a count always gives
// the same file. With "plain" the mix holds no milling jobs and no gas heater turns, so nothing
// edits the scene: a long file that restores fast (for the autosave's figures, say).

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench/long_recording.hpp"
#include "json/recording.hpp"

int main(int argc, char** argv) {
    const bool plain = argc == 4 && std::string(argv[3]) == "plain";
    if (argc != 3 && !plain) {
        std::fprintf(stderr, "usage: make_long_recording ENTRIES FILE [plain]\n");
        return 2;
    }
    char* end = nullptr;
    const unsigned long long count = std::strtoull(argv[1], &end, 10);
    if (end == argv[1] || *end != '\0' || count == 0 || count > 10'000'000) {
        std::fprintf(stderr, "make_long_recording: ENTRIES must be 1..10000000\n");
        return 2;
    }
    korvel::bench::SessionShape shape;
    if (plain) {
        shape.job_every = 0;
        shape.gas = false;
    }
    const std::string text = korvel::json::serialize_recording_pretty(
        korvel::bench::long_recording(static_cast<std::size_t>(count), shape));
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    out.close();
    if (!out) {
        std::fprintf(stderr, "make_long_recording: cannot write %s\n", argv[2]);
        return 1;
    }
    std::printf("%llu entries, %zu bytes\n", count, text.size());
    return 0;
}
