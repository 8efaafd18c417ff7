// A stand-in for configured commands: writes its argument vector and its
// environment to the file named by QXUSB_RECORDER_OUT (one entry a line,
// appended; a backslash is written as two and a line break as a backslash
// and "n", so that every entry stays one line) and exits with the code given
// as its first argument.
#include <cstdio>
#include <cstdlib>

extern char** environ;

namespace {

void WriteEntry(FILE* f, const char* prefix, const char* text) {
    std::fputs(prefix, f);
    for (const char* c = text; *c; ++c) {
        if (*c == '\\')
            std::fputs("\\\\", f);
        else if (*c == '\n')
            std::fputs("\\n", f);
        else
            std::fputc(*c, f);
    }
    std::fputc('\n', f);
}

}  // namespace

int main(int argc, char** argv) {
    const char* out = std::getenv("QXUSB_RECORDER_OUT");
    if (out) {
        if (FILE* f = std::fopen(out, "a")) {
            for (int i = 0; i < argc; ++i)
                WriteEntry(f, "arg=", argv[i]);
            for (char** e = environ; e && *e; ++e)
                WriteEntry(f, "env=", *e);
            std::fprintf(f, "end\n");
            std::fclose(f);
        }
    }
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
