// The SSE2 form of the loops of wide.h: two lanes, compiled for the baseline.
#define WIDE_LANES 2
#include "eval/ops/wide_form.inc"
