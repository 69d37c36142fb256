// A scripted session: one document edited on disk a hundred times (numbers, bindings added
// and removed, a broken text and its repair, a used document that changes, a fiber edited,
// saves in place and by rename) must show, after each edit, what a fresh session of the same
// text shows: the same values of its bindings and the same standing problems.
#include "session/loader.h"
#include "session/session.h"

#include <random>

#include "tests/session/fixture.h"

namespace glimmer::session {
namespace {

using testing::DocDir;
using testing::opened;

// The document as a model the script edits.
struct Model {
    std::vector<std::pair<std::string, std::string>> bindings; // name, expression
    int port = 1;
    bool broken = false;
    bool swapped_fiber = false;
    bool failing = false;
    int next_name = 0;

    std::string text() const {
        std::string t = "use \"lib.q\" as lib\n";
        t += swapped_fiber ? "fiber P = { b: Real, a: Real }\n" : "fiber P = { a: Real, b: Real }\n";
        t += "port p = " + std::to_string(port) + "\n";
        t += "state s = 10\n";
        t += "pb = P(1, 2).b\n";
        t += "uk = lib.k * 2 + p\n";
        for (const auto& [name, expr] : bindings)
            t += name + " = " + expr + "\n";
        if (failing)
            t += "bad = 1 / \"x\"\n";
        if (broken)
            t += "oops = (1 +\n";
        t += "main = block { [text(p), text(uk)] }\n";
        return t;
    }
};

// What a session shows: every binding's walked value (views by their type) and the problems.
std::string shown(Session& s) {
    std::string out;
    for (const Symbol& sym : s.loader().program().symbols) {
        if (sym.port)
            continue;
        out += sym.name + ": ";
        const eval::EvalResult* r = s.exchange().named(sym.name);
        if (!r)
            out += "absent";
        else if (r->is_value() && r->value().if_view())
            out += r->value().type_name();
        else
            out += eval::debug_text(*r);
        out += "\n";
    }
    for (const std::string& p : s.problems())
        out += "problem: " + p + "\n";
    return out;
}

TEST(ScriptedSession, AHundredEditsShowWhatAFreshSessionOfTheSameTextShows) {
    DocDir dir;
    dir.write("lib.q", "k = 1\n");
    Model m;
    m.bindings = {{"v0", "1"}, {"v1", "v0 + p"}};
    m.next_name = 2;
    auto d = opened(dir.write("doc.q", m.text()));
    ASSERT_TRUE(d);
    Session& s = d->session();

    std::mt19937 rng(37);
    auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
    int lib_k = 1;
    for (int step = 0; step < 100; ++step) {
        bool lib_changed = false;
        switch (step % 8) {
        case 0: // a number changes
            m.bindings[pick(m.bindings.size())].second = std::to_string(int(rng() % 100));
            break;
        case 1: { // a binding is added over earlier ones
            const auto& a = m.bindings[pick(m.bindings.size())].first;
            const auto& b = m.bindings[pick(m.bindings.size())].first;
            m.bindings.push_back({"v" + std::to_string(m.next_name++), a + " * 2 + " + b});
            break;
        }
        case 2: // a binding goes, and what read it stands as a problem
            if (m.bindings.size() > 2)
                m.bindings.erase(m.bindings.begin() + std::ptrdiff_t(pick(m.bindings.size())));
            break;
        case 3: // broken, and repaired at the next step of this kind
            m.broken = !m.broken;
            break;
        case 4: // the used document changes
            dir.save("lib.q", "k = " + std::to_string(++lib_k) + "\n");
            lib_changed = true;
            break;
        case 5:
            m.swapped_fiber = !m.swapped_fiber;
            break;
        case 6:
            m.failing = !m.failing;
            break;
        case 7:
            m.port = int(rng() % 50);
            break;
        }
        const std::string text = m.text();
        if (lib_changed) {
            // Used documents are polled, not watched: the poll's reload.
            s.reload();
            ASSERT_TRUE(d->land().ok()) << "step " << step;
        } else {
            if (step % 2)
                dir.save("doc.q", text);
            else
                dir.write("doc.q", text);
            ASSERT_TRUE(d->land_text(text).ok()) << "step " << step;
        }

        auto fresh = opened(dir.write("fresh.q", text));
        ASSERT_TRUE(fresh);
        ASSERT_EQ(shown(s), shown(fresh->session())) << "step " << step << ", text:\n" << text;
    }
    // The problems were real ones, not nothing against nothing.
    EXPECT_GT(s.loader().load_count(), 90u);
}

} // namespace
} // namespace glimmer::session
