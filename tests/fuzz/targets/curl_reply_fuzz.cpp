// The split of curl's output into body, status and error trailer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "constants/CurlReply.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string output(reinterpret_cast<const char*>(data), size);
    CurlReply reply = SplitCurlReply(output);
    // The body is always a piece of what curl printed.
    if (reply.body.size() > output.size())
        __builtin_trap();
    return 0;
}
