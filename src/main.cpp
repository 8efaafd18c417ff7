// Entry of the program. The start-up sequence lives in Startup.cpp, where the
// tests reach it.
#include "core/Startup.h"

int main(int argc, char* argv[]) {
    return StartupMain(argc, argv);
}
