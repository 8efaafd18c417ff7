// Linked into every test program of an address-sanitizer build: the
// software GL driver is loaded before the tests, and any GL driver a test
// loaded stays loaded until the process ends, so the leak check at exit
// still sees the driver's globals (GlDriverPin.h).
#include <gtest/gtest.h>

#include "GlDriverPin.h"

namespace {

class GlDriverPinListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestProgramStart(const ::testing::UnitTest&) override { testsupport::PreloadSoftwareGlDriver(); }
    void OnTestEnd(const ::testing::TestInfo&) override { testsupport::PinLoadedGlDrivers(); }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new GlDriverPinListener);
    return true;
}();

}  // namespace
