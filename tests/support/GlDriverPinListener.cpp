// Linked into every test program of an address-sanitizer build: after each
// test, the GL driver it loaded stays loaded until the process ends, so the
// leak check at exit still sees the driver's globals (GlDriverPin.h).
#include <gtest/gtest.h>

#include "GlDriverPin.h"

namespace {

class GlDriverPinListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override { testsupport::PinLoadedGlDrivers(); }
};

const bool kRegistered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new GlDriverPinListener);
    return true;
}();

}  // namespace
