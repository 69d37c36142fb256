#pragma once
// The evaluator's parts as a test sets them up: tables and working state that no document
// reaches in a test's time (a memo stamped at a chosen revision, a read set planted by hand,
// a frame left open), and the limits a test lowers to meet them quickly.

#include "eval/evaluator.h"

namespace glimmer::eval {

struct EvaluatorProbe {
    static Limits& limits(Evaluator& ev) { return ev.limits_; }
    static Tables& tables(Evaluator& ev) { return ev.tables_; }
    static const Tables& tables(const Evaluator& ev) { return ev.tables_; }
    static Work& work(Evaluator& ev) { return ev.work_; }
    static Outputs& outputs(Evaluator& ev) { return ev.outputs_; }
};

} // namespace glimmer::eval
