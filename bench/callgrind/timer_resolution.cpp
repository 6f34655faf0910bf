// Loaded ahead of Highway's library when bench/instructions runs a benchmark under valgrind.
// Highway's library measures its timer's resolution as it loads, with an instruction (rdtscp)
// that valgrind refuses to run where the processor's identification leaves it out, as some
// virtual machines do though the instruction works there; this measure takes its place. Nothing
// the benchmarks run uses Highway's timers.

#include <cstdint>

namespace hwy::platform {

std::uint64_t TimerResolution() { return 1; }

}  // namespace hwy::platform
