// Four doubles side by side, for the loops that take several sums or several points at once. Each
// lane is added and multiplied as a double is, so a loop over Four gives the bits of the same loop
// lane by lane; the compiler gives them one register where the processor has one of that width.
// QUILLON_LANES before a function makes a copy of it for processors with AVX2, chosen when the
// program starts: the same operations, four lanes wide (no fused multiply-add).
#pragma once

#include <cstring>

namespace quillon {

typedef double Four __attribute__((vector_size(32)));
typedef double Two __attribute__((vector_size(16)));
typedef long long Mask2 __attribute__((vector_size(16)));  // what comparing two Two gives, lane by lane
typedef int Int2 __attribute__((vector_size(8)));

inline void load4(Four& x, const double* p) { std::memcpy(&x, p, sizeof x); }
inline void store4(double* p, const Four& x) { std::memcpy(p, &x, sizeof x); }
inline void load2(Two& x, const double* p) { std::memcpy(&x, p, sizeof x); }
inline void store2(double* p, const Two& x) { std::memcpy(p, &x, sizeof x); }

}  // namespace quillon

// The copies are chosen by an ifunc resolver, which runs while the program is being linked in
// memory; ThreadSanitizer is not set up by then and crashes in it, so its builds take the
// portable copy alone (which also checks that copy against the expected tables).
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QUILLON_LANES __attribute__((target_clones("avx2", "default")))
#else
#define QUILLON_LANES
#endif
