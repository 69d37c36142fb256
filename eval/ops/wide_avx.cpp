// The AVX form of the loops of wide.h: four lanes, compiled with -mavx (CMakeLists.txt).
#define WIDE_LANES 4
#include "eval/ops/wide_form.inc"
