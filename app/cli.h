#pragma once
// The command line of `glimmerview`: top-level arguments for the window, or the `render`
// verb with its own arguments, never both; the help texts wrapped at 60 columns.
//
// The rules (and why this is a parser of our own): the verb is a verb only as the first
// word, so after a document path or a flag the word `render` is an ordinary positional
// word; every option is long (the only short one is `-h`); values follow as the next word or
// after "=", and a value may begin with "-" (`--until -1`) but not with "--"; an empty
// command line is a usage error that prints the help. Debian's CLI11 takes a subcommand's
// name wherever it appears and does not wrap help texts.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/render.h"

namespace glimmer::glimmerview {

// The parsed top-level command line.
struct Cli {
    std::optional<std::filesystem::path> file;
    bool eager_write = false;
    bool time = false;
    std::vector<std::string> set;
    std::optional<render::Args> cmd; // the `render` verb
};

// The parser's own answer, which ends the process: help asked for (status 0, on standard
// output) or a refused command line (status 2, on standard error).
struct Exit {
    int status = 0;
    std::string text;
};

// Parses the words after the program's name; `prog` is the name the usage lines show.
std::variant<Cli, Exit> parse(std::span<const std::string> words, std::string_view prog);

std::string help(std::string_view prog);
std::string render_help(std::string_view prog);

// Wraps `text` at `width` columns (counted in characters), each line indented by `indent`
// spaces; words longer than a line stand alone on theirs.
std::string wrap(std::string_view text, size_t indent, size_t width = 60);

// The `render` verb's whole run. Frames written before a failure stay written.
Status<> run_render(render::Args args);

// The process's entry: parses the command line, runs the verb or the window, and answers
// the exit status (a failure is logged with its whole chain).
int main(int argc, char** argv);

} // namespace glimmer::glimmerview
