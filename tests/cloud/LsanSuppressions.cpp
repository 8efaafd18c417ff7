// Leak reports that are not this program's: the system font library keeps
// its configuration for the life of the process once a widget is shown
// (offscreen platform). Read only by address-sanitizer builds.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
