#pragma once
// What `glimmerview FILE` runs, apart from the window's workings: its caller needs nothing else.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace glimmer::window {

// Opens the document and runs the window until it closes, then tears it all down: the walk
// in flight is cancelled and every thread the document started is joined. Fails at the
// start (the loop, the document, a refused `--set`, a window that cannot be opened) or when
// the loop itself fails ("event loop error: …"). A window that closed answers the exit
// status: 0, or 1 when the close could not write a value back (each logged with its line).
Result<int> run(const std::filesystem::path& path, bool eager, const std::vector<std::string>& sets);

} // namespace glimmer::window
