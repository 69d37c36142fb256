// The form of one lane of the loops of wide.h: a number at a time, for `real_at`.
#define WIDE_LANES 1
#include "eval/ops/wide_form.inc"
