// The process's entry: the command line, then the render verb or the window; a failure that
// reaches here is logged once with its whole chain.
#include <csignal>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "app/cli.h"
#include "base/heap.h"
#include "log/log.h"
#include "log/timing.h"
#include "platform/library_log.h"
#include "window/run.h"

namespace glimmer::glimmerview {

namespace {

// The exit status of a run that ended in order, or its failure.
Result<int> start(Cli cli) {
    if (cli.time)
        timing::ON = true;
    if (cli.cmd) {
        Status<> rendered = run_render(std::move(*cli.cmd));
        if (!rendered.ok())
            return std::move(rendered).error();
        return 0;
    }
    if (!cli.file)
        return Error("state a document to open, or the `render` verb");
    return window::run(*cli.file, cli.eager_write, cli.set);
}

} // namespace

int main(int argc, char** argv) {
    // A reader that closes a pipe early makes the next write fail as an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);
    heap::retain_freed_memory();
    // The libraries' own lines go through the log, with its prefix and levels.
    library_log::route([](library_log::Severity s, const std::string& library, const std::string& text) {
        log::Level level = s == library_log::Severity::Error     ? log::Level::Error
                           : s == library_log::Severity::Warning ? log::Level::Warn
                           : s == library_log::Severity::Info    ? log::Level::Info
                                                                 : log::Level::Note;
        log::record(level, library + ": " + text);
    });
    std::string prog = argc > 0 && argv[0] ? argv[0] : "glimmerview";
    if (size_t slash = prog.rfind('/'); slash != std::string::npos)
        prog = prog.substr(slash + 1);
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);

    std::variant<Cli, Exit> parsed = parse(words, prog);
    if (Exit* e = std::get_if<Exit>(&parsed)) {
        std::fputs(e->text.c_str(), e->status == 0 ? stdout : stderr);
        std::fflush(stdout);
        return e->status;
    }
    Result<int> done = 0;
    try {
        done = start(std::move(std::get<Cli>(parsed)));
    } catch (const std::bad_alloc&) {
        done = Error("out of memory");
    }
    if (done.ok())
        return *done;
    log::record(log::Level::Error, done.error().text());
    return 1;
}

} // namespace glimmer::glimmerview
