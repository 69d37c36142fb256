// glimmer-h5check FILE: walks an HDF5 file's groups and records as the readers would, so
// that the program loading it learns from this process's end whether the file is safe to
// read in its own (see data/hdf5_check.h). Exits 0 when the walk ends, whatever it found;
// a damaged file ends it on a signal instead.
#include <sys/resource.h>

#include <cstdlib>
#include <string>

#include "data/hdf5_check.h"

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ASAN 1
#endif
#endif

// The checker runs under the address sanitizer (see CMakeLists.txt). A fault it finds must end
// the process on a signal, at once: no report to symbolize, no leak check at exit. A large
// allocation that fails answers null to the library, which refuses the file in words.
extern "C" const char* __asan_default_options() {
    return "abort_on_error=1:symbolize=0:detect_leaks=0:allocator_may_return_null=1:handle_abort=0";
}

namespace {

// No core file for a crash that is the expected answer, and bounds on a walk gone astray.
// The address-space bound is left off under the address sanitizer, which reserves far more
// address space than it uses.
void bound_self() {
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    // Past the soft limit the system ends the walk with SIGXCPU, which the loader words.
    rlimit cpu{glimmer::data::HDF5_CHECK_SECONDS, glimmer::data::HDF5_CHECK_SECONDS + 1};
    setrlimit(RLIMIT_CPU, &cpu);
#if !defined(UNDER_ASAN)
    rlimit as{rlim_t(4) << 30, rlim_t(4) << 30};
    setrlimit(RLIMIT_AS, &as);
#endif
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    bound_self();
    glimmer::data::walk_hdf5(argv[1]);
    // Straight out: nothing of the walk needs tearing down, and a leak checker at exit would
    // turn a library's unfreed caches into a failing status.
    std::_Exit(0);
}
