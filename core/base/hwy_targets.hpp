#pragma once
// Included before any Highway header: the vector targets the kernels are built for. The ones
// `SimdTarget` names (AVX2, AVX-512, NEON, SVE) and Highway's own portable baseline, which
// needs no special instructions; the in-between x86 levels and Arm's specialised SVE widths are
// left out, as nothing would choose them.
#ifndef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS (HWY_SSSE3 | HWY_SSE4 | HWY_AVX3_DL | HWY_SVE2 | HWY_SVE_256 | HWY_SVE2_128)
#endif
