// Lexing and parsing a generated 10,000-line document of bindings, functions, views and
// folds. Reports lines per second (items_per_second counts lines).
#include "bench/main.h"

#include <string>

#include "syntax/lexer.h"
#include "syntax/parser.h"

namespace {

// Cycles through five kinds of item, numbering names by i so that none repeats. One cycle adds 1 +
// 2 + 4 + 2 + 1 = 10 lines. The count is tested only between items, so the last one may run past
// the request: 10,000 ends at 10,002.
std::string document(int lines) {
    std::string out = "\"\"\"\n    A generated document.\n\"\"\"\nport speed = 1.5\nstate t = 0\n";
    // The header above already holds five lines: three of docstring, the port and the state. Each
    // case must add exactly the newlines it writes.
    int n = 5;
    for (int i = 0; n < lines; ++i) {
        std::string k = std::to_string(i);
        switch (i % 5) {
        case 0: // a binding
            out += "x" + k + " = speed * " + k + ".5 + sin(t) ^ 2 - [1, 2, 3][1]   # a comment\n";
            n += 1;
            break;
        case 1: // a function
            out += "f" + k + "(a, b = 2): {scale: 1} = if a > b then a * scale else\n    (b - a) / 2\n";
            n += 2;
            break;
        case 2: // a view
            // i - 2 names the binding of the same cycle, so the reference resolves: v7 reads x5.
            out += "v" + k +
                   " = block() {\n    canvas2d(line(xs), points(ys)): {aspect: 1} with scrub(speed)\n"
                   "    text(\"value: \", x" +
                   std::to_string(i - 2) + ")\n}\n";
            n += 4;
            break;
        case 3: // a fold and a comprehension
            out += "s" + k + " = fold acc = 0 for x in 0..100 while acc < 1e6 { acc + x * x }\n";
            out += "c" + k + " = for (i, j) in space(8, 8) { d := i - j, d * d }\n";
            n += 2;
            break;
        default: // a product and a selector
            out += "p" + k + " = (a: 1.0, b: m[.., 2..=5]?)\n";
            n += 1;
            break;
        }
    }
    return out;
}

// Built on the first call and shared by both benchmarks, which fetch it before their timed loops.
const std::string& text() {
    static const std::string t = document(10'000);
    return t;
}

void BM_Lex(benchmark::State& state) {
    const std::string& t = text();
    for (auto _ : state) {
        auto lexed = glimmer::lexer::lex(t);
        benchmark::DoNotOptimize(lexed.tokens.data());
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
    // The library multiplies this by the iterations and divides by time, whereas the totals above
    // must be multiplied here.
    state.counters["lines"] = benchmark::Counter(10'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Lex)->Unit(benchmark::kMillisecond);

void BM_LexParse(benchmark::State& state) {
    const std::string& t = text();
    {
        // An untimed parse first: diagnostics would mean timing error handling, so any of them
        // skips the benchmark with the first message.
        auto doc = glimmer::parser::parse_document(t);
        if (!doc.diags.empty())
            state.SkipWithError(("the generated document has problems: " + doc.diags[0].msg).c_str());
    }
    for (auto _ : state) {
        auto doc = glimmer::parser::parse_document(t);
        benchmark::DoNotOptimize(doc.items.data());
    }
    state.SetItemsProcessed(state.iterations() * 10'000);
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(t.size()));
    state.counters["lines"] = benchmark::Counter(10'000, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_LexParse)->Unit(benchmark::kMillisecond);

} // namespace

GLIMMER_BENCHMARK_MAIN()
