// A stand-in for configured commands: writes its argument vector and its
// environment to the file named by QXUSB_RECORDER_OUT (one entry a line,
// appended) and exits with the code given as its first argument.
#include <cstdio>
#include <cstdlib>

extern char** environ;

int main(int argc, char** argv) {
    const char* out = std::getenv("QXUSB_RECORDER_OUT");
    if (out) {
        if (FILE* f = std::fopen(out, "a")) {
            for (int i = 0; i < argc; ++i)
                std::fprintf(f, "arg=%s\n", argv[i]);
            for (char** e = environ; e && *e; ++e)
                std::fprintf(f, "env=%s\n", *e);
            std::fprintf(f, "end\n");
            std::fclose(f);
        }
    }
    return argc > 1 ? std::atoi(argv[1]) : 0;
}
