// The AVX-512 form of the loops of wide.h: eight lanes, compiled with -mavx512f (CMakeLists.txt).
#define WIDE_LANES 8
#include "eval/ops/wide_form.inc"
