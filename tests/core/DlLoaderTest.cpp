/*
 * Checks that a loader object owns exactly one dlopen handle, from construction to destruction or
 * until a move hands it on. The tests see ownership from outside: IsLoaded asks the dynamic linker
 * whether a path is mapped, and Answer calls into the library through the loader's handle. Since
 * mapping is state of the whole process, a test first needs the library unmapped, and its loaders
 * must leave their scope before the final probe.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "TestSupport.h"
#include "common/DlLoader.h"

namespace {

// Whether the library is still mapped, without loading it.
bool IsLoaded(const char* path) {
    // RTLD_NOLOAD yields a handle only for a library that is already mapped. That success also
    // raises its reference count, so the dlclose below must give it back or the probe itself would
    // keep the library loaded.
    void* h = dlopen(path, RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    dlclose(h);
    return true;
}

class TestLibrary : public dlLoader {
public:
    using dlLoader::dlLoader;
    int Answer() const {
        auto fn = reinterpret_cast<int (*)()>(dlsym(handle, "dltest_answer"));
        return fn ? fn() : -1;
    }
};

}  // namespace

TEST(DlLoader, OpensLibraryAndClosesItOnDestruction) {
    ASSERT_FALSE(IsLoaded(DLTEST_GOOD_LIB));
    {
        TestLibrary lib(DLTEST_GOOD_LIB);
        EXPECT_NE(lib.Handle(), nullptr);
        EXPECT_EQ(lib.Answer(), 42);
        EXPECT_TRUE(IsLoaded(DLTEST_GOOD_LIB));
    }
    EXPECT_FALSE(IsLoaded(DLTEST_GOOD_LIB));
}

TEST(DlLoader, FailureThrowsLoaderText) {
    // The fixture only proves something if lazy binding would have accepted it.
    void* lazy = dlopen(DLTEST_UNRESOLVED_LIB, RTLD_LAZY);
    ASSERT_NE(lazy, nullptr) << dlerror();
    dlclose(lazy);
    ASSERT_FALSE(IsLoaded(DLTEST_UNRESOLVED_LIB));

    struct Case {
        const char* path;
        std::string expectedText;
    } cases[] = {
        {DLTEST_UNRESOLVED_LIB, "dltest_symbol_nobody_defines"},
        {"/nonexistent/libnothing.so", "/nonexistent/libnothing.so"},
        {nullptr, "no library path"},
    };
    for (const auto& c : cases) {
        try {
            // The constructor has to throw here, so no destructor runs. The check after the loop
            // shows that a failed load leaves nothing mapped.
            dlLoader lib(c.path);
            ADD_FAILURE() << "no exception for " << (c.path ? c.path : "<null>");
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(c.expectedText), std::string::npos) << e.what();
        }
    }
    EXPECT_FALSE(IsLoaded(DLTEST_UNRESOLVED_LIB));
}

TEST(DlLoader, MoveAssignmentTransfersOwnership) {
    // A copy of the library under another path is a second, separate library.
    testsupport::TempDir dir;
    const std::string other = dir / "libdltest_other.so";
    testsupport::WriteFile(other, testsupport::ReadFile(DLTEST_GOOD_LIB));
    {
        TestLibrary target(other.c_str());
        {
            TestLibrary source(DLTEST_GOOD_LIB);
            // Noted before the move, because the source reports null afterwards.
            void* handle = source.Handle();
            target = std::move(source);
            EXPECT_EQ(target.Handle(), handle);
            EXPECT_EQ(source.Handle(), nullptr);
            EXPECT_FALSE(IsLoaded(other.c_str())) << "the target's own library was not closed";
        }
        // The moved-from loader closed nothing: the library still answers.
        EXPECT_TRUE(IsLoaded(DLTEST_GOOD_LIB));
        EXPECT_EQ(target.Answer(), 42);

        // Self-assignment keeps the library.
        TestLibrary& alias = target;
        // Both sides are one object here. An assignment that closed the target's handle first
        // would unload the library it is about to keep.
        target = std::move(alias);
        EXPECT_EQ(target.Answer(), 42);
    }
    EXPECT_FALSE(IsLoaded(DLTEST_GOOD_LIB));
}
