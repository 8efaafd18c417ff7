// The Wi-Fi signal level read from iwconfig's output: the number after
// "Signal level=" up to "dBm". Checked against strtoll, which the reader
// must match (0 for no number or one outside 32 bits).
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/SystemQuery.h"

namespace {

int Reference(const std::string& output) {
    static const std::string kMarker = "Signal level=";
    const size_t at = output.find(kMarker);
    if (at == std::string::npos)
        return 0;
    const size_t start = at + kMarker.size();
    const size_t end = output.find("dBm", start);
    const std::string number =
        output.substr(start, end == std::string::npos ? std::string::npos : end - start);
    errno = 0;
    char* stop = nullptr;
    const long long value = std::strtoll(number.c_str(), &stop, 10);
    if (stop == number.c_str() || errno == ERANGE || value < INT_MIN || value > INT_MAX)
        return 0;
    return static_cast<int>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string output(reinterpret_cast<const char*>(data), size);
    if (ParseWifiSignalLevel(output) != Reference(output))
        __builtin_trap();
    return 0;
}
