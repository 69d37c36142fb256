// qrl-dump STAGE FILE: prints what a stage of the front end makes of a document.
// qrl-dump eval FILE [--at SECONDS] [--memory-budget MEGABYTES]: what the evaluator makes of
// it, each binding printed as soon as it is computed.
// qrl-dump scene FILE [--at SECONDS]: the scene of its `main`, as a session builds it.
// Options come before or after the file, as "--at 1" or "--at=1".
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <new>
#include <optional>
#include <sstream>

#include "base/file.h"
#include "base/heap.h"
#include "base/utf8.h"
#include "platform/disk.h"
#include "tests/tools/stages.h"

namespace {

struct Stage {
    const char* name;
    void (*run)(std::string_view, std::string&);
};

constexpr Stage STAGES[] = {
    {"lex", glimmer::dump::lex},
    {"parse", glimmer::dump::parse},
};

int usage() {
    std::cerr << "usage: qrl-dump STAGE FILE   (stages:";
    for (const auto& s : STAGES)
        std::cerr << ' ' << s.name;
    std::cerr << " elab eval scene";
    std::cerr << ")\n       qrl-dump eval|scene FILE [--at SECONDS] [--memory-budget MEGABYTES]\n";
    return 2;
}

} // namespace

namespace glimmer::dump {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
    if (from.empty())
        return;
    for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
}

std::string printable(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // Runs without a control character are copied whole: a displayed text may be long.
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x20 || b == 0x7f) {
            out.append(s.substr(from, i - from));
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", b);
            out += buf;
            from = i + 1;
        }
    }
    out.append(s.substr(from));
    return out;
}

} // namespace glimmer::dump

namespace {

// The value of an option at `argv[i]`, given as "--name VALUE" or "--name=VALUE"; `i` is left on
// the last argument the option took. None when the argument is not that option, or it lacks
// its value.
std::optional<std::string_view> option_value(int argc, char** argv, int& i, std::string_view name, bool& lacking) {
    std::string_view arg = argv[i];
    if (!arg.starts_with(name))
        return std::nullopt;
    arg.remove_prefix(name.size());
    if (arg.starts_with("="))
        return arg.substr(1);
    if (!arg.empty())
        return std::nullopt;
    if (i + 1 >= argc) {
        lacking = true;
        return std::nullopt;
    }
    return std::string_view(argv[++i]);
}

int run(int argc, char** argv) {
    glimmer::dump::EvalOptions options;
    if (argc < 2)
        return usage();
    const std::string_view stage = argv[1];
    const bool timed_stage = stage == "eval" || stage == "scene";
    // The file and the options in any order, as command lines allow: "--" ends the options,
    // and whatever follows it is the file.
    std::optional<std::string_view> file;
    bool options_done = false;
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (options_done || !arg.starts_with("-") || arg == "-") {
            if (file)
                return usage();
            file = arg;
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        bool lacking = false;
        if (!timed_stage)
            return usage();
        if (auto t = option_value(argc, argv, i, "--at", lacking); t && !options.at) {
            double seconds = 0;
            auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), seconds);
            if (ec != std::errc() || end != t->data() + t->size() || !(seconds >= 0)) {
                std::cerr << "qrl-dump: `--at` takes a time in seconds, not " << *t << "\n";
                return 2;
            }
            options.at = seconds;
        } else if (auto m = option_value(argc, argv, i, "--memory-budget", lacking); m && !options.memory_budget) {
            std::uint64_t mb = 0;
            auto [end, ec] = std::from_chars(m->data(), m->data() + m->size(), mb);
            if (ec != std::errc() || end != m->data() + m->size() || mb == 0 || mb > (std::uint64_t(1) << 40)) {
                std::cerr << "qrl-dump: `--memory-budget` takes a whole number of megabytes, not " << *m << "\n";
                return 2;
            }
            options.memory_budget = mb << 20;
        } else {
            if (lacking)
                std::cerr << "qrl-dump: `" << arg << "` takes a value\n";
            return usage();
        }
    }
    if (!file)
        return usage();
    const std::string path(*file);
    // Read as the program reads a document once: a text caught mid-write is read again.
    auto read = glimmer::disk::read_document(glimmer::disk::system_disk(), path);
    if (!read.ok()) {
        std::cerr << "qrl-dump: cannot read " << path << ": " << read.error().text() << "\n";
        return 1;
    }
    std::string text = std::move(read).value();
    // The stages that read the document as the program does refuse what the program refuses:
    // a text that is not UTF-8 would otherwise be read with replacement characters in it, and
    // show values that no run of the document gives. The lexer's and the parser's own stages
    // take any bytes, as those do.
    if (stage == "elab" || stage == "eval" || stage == "scene") {
        if (glimmer::utf8::looks_utf16(text)) {
            std::cerr << "qrl-dump: cannot read " << path << ": " << glimmer::utf8::UTF16_REFUSAL << "\n";
            return 1;
        }
        if (auto bad = glimmer::utf8::first_invalid(text)) {
            std::cerr << "qrl-dump: cannot read " << path << ": the file is not UTF-8 text (byte " << *bad
                      << " is not)\n";
            return 1;
        }
    }
    for (const auto& s : STAGES) {
        if (stage == s.name) {
            std::string out;
            s.run(text, out);
            std::cout << out;
            return 0;
        }
    }
    if (stage == "eval")
        return glimmer::dump::eval(path, text, options, std::cout);
    if (stage == "scene") {
        std::string out;
        int status = glimmer::dump::scene(path, options.at, out);
        std::cout << out;
        return status;
    }
    if (stage == "elab") {
        glimmer::dump::elab(path, text, std::cout);
        return 0;
    }
    return usage();
}

} // namespace

int main(int argc, char** argv) {
    glimmer::heap::retain_freed_memory();
    // Input bounds what it can, but an exhausted memory must still end in words and a
    // failing status, never in an abort without a message.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        std::cout.flush();
        std::cerr << "qrl-dump: out of memory — the document is too large for this machine\n";
        return 3;
    }
}
