// Directories of the user's records: created private, existing ones left as their owner made them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "diagnostics/diag_test_support.h"
#include "diagnostics/private_dir.h"

namespace {

namespace fs = std::filesystem;

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The umask most users have, for the modes that come of it.
struct UsualUmask {
    mode_t old = ::umask(022);
    ~UsualUmask() { ::umask(old); }
};

TEST(PrivateDir, MissingParentsAreMadeLikeMkdirPAndTheDirectoryItselfPrivate) {
    UsualUmask usual_umask;
    diag_test::ScratchDir scratch;
    const fs::path dir = scratch / "a" / "b" / "data";
    EXPECT_FALSE(diagnostics::create_private_dir(dir));
    EXPECT_EQ(mode_of(scratch / "a"), 0755u);
    EXPECT_EQ(mode_of(scratch / "a" / "b"), 0755u);
    EXPECT_EQ(mode_of(dir), 0700u);
    // Again: nothing changes, nothing fails.
    ASSERT_EQ(::chmod(dir.c_str(), 0750), 0);
    EXPECT_FALSE(diagnostics::create_private_dir(dir));
    EXPECT_EQ(mode_of(dir), 0750u);
}

// SONVEX_DIAG_DIR is used exactly as set, so it may end in a slash or a dot: the directory it names
// is still the private one.
TEST(PrivateDir, ATrailingSlashOrDotStillNamesTheDirectoryThatIsMadePrivate) {
    UsualUmask usual_umask;
    diag_test::ScratchDir scratch;
    for (const char* tail : {"diag/", "diag//", "diag/.", "diag/./"}) {
        SCOPED_TRACE(tail);
        const fs::path parent = scratch / "p";
        fs::remove_all(parent);
        EXPECT_FALSE(diagnostics::create_private_dir(parent / "a" / fs::path(tail)));
        EXPECT_EQ(mode_of(parent / "a"), 0755u);
        EXPECT_EQ(mode_of(parent / "a" / "diag"), 0700u);
    }
}

TEST(PrivateDir, AFileInTheWayIsAnError) {
    diag_test::ScratchDir scratch;
    diag_test::write_file(scratch / "file", "x");
    EXPECT_TRUE(diagnostics::create_private_dir(scratch / "file"));
    EXPECT_TRUE(diagnostics::create_private_dir(scratch / "file" / "data"));
}

}  // namespace
