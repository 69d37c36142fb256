// Linked into every test binary of the thread sanitizer build (scripts/build tsan): what it
// reports inside other libraries, suppressed by library name. Those libraries are not built
// with the sanitizer, so their own synchronisation is invisible to it: fontconfig's and GLib's
// caches (behind Pango), cairo's font and surface caches and Mesa's software GL (the mesh
// pass) are filled and read under locks of their own, and Pango takes fontconfig's configuration on a thread it starts and lets go
// of it on the caller's, which the sanitizer reads as a mutex unlocked by the wrong thread.
extern "C" const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\n"
           "race:libglib-2.0.so\n"
           "race:libgobject-2.0.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangoft2-1.0.so\n"
           "race:libpangocairo-1.0.so\n"
           "race:libcairo.so\n"
           "race:libpixman-1.so\n"
           "race:libfreetype.so\n"
           "race:libharfbuzz.so\n"
           "race:swrast_dri.so\n"
           "race:libSDL2-2.0.so\n"
           "race:libX11.so\n"
           "race:libxcb.so\n"
           "mutex:libpangoft2-1.0.so\n"
           "called_from_lib:libfontconfig.so\n"
           "called_from_lib:libglib-2.0.so\n";
}
