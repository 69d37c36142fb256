#pragma once
// Include from exactly one source of a test binary that lays text out. Fontconfig keeps
// the patterns that Pango's font matching makes for the life of the process (some from
// Pango's own matching thread), and the leak checker reports them at exit. They belong to
// those libraries, not to us: stacks that pass through them are not reported. Our own
// allocations never pass through these libraries' frames.

extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n"
           "leak:libpangoft2-1.0.so\n";
}
