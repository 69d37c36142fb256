// The writer of the write-back crash test: rewrites one declaration of a document COUNT
// times, alternating two literals, as a session does when a drag commits under
// --eager-write. It writes one byte to standard output when it starts writing, so the test
// can kill it while it writes rather than while it starts, and one after each write.
//
//   writeback_child DOCUMENT LINE COUNT LITERAL_A LITERAL_B
//
// Exit status: 0 when every write is done, 2 when a write-back fails, 3 when the document
// changed under it (nothing else writes it, so that is a fault too), 4 when another program
// was writing it, 1 for a bad call. Built with the write-back's test pause: with
// GLIMMER_WRITEBACK_PAUSE set it stops before each replacement until a byte arrives on
// standard input.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "base/file.h"
#include "session/writeback.h"

using namespace glimmer;

int main(int argc, char** argv) {
    if (argc != 6)
        return 1;
    std::string doc = argv[1];
    std::size_t line = std::strtoull(argv[2], nullptr, 10);
    long count = std::strtol(argv[3], nullptr, 10);
    std::string literals[2] = {argv[4], argv[5]};
    auto text = file::read_regular(doc);
    if (!text.ok())
        return 1;
    std::string loaded = std::move(text).value();
    if (::write(1, "w", 1) != 1)
        return 1;
    // The document is this writer's alone: it does not wait for it to fall quiet.
    session::Quiet quiet;
    quiet.quiet_for = std::chrono::milliseconds(0);
    for (long i = 0; i < count; ++i) {
        auto out = session::write_back(doc, loaded, {{line, literals[i % 2]}}, quiet);
        if (!out.ok()) {
            std::fprintf(stderr, "writeback_child: %s\n", out.error().c_str());
            return 2;
        }
        if (out->kind == session::WriteOutcome::Kind::DiskChanged)
            return 3;
        if (out->kind == session::WriteOutcome::Kind::Busy)
            return 4;
        if (out->kind == session::WriteOutcome::Kind::Written) {
            loaded = std::move(out->text);
            quiet.ours = out->state;
        }
        if (::write(1, ".", 1) != 1)
            return 1;
    }
    return 0;
}
