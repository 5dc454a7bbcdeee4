// Whether another user reaches a path is the kernel's answer for that user,
// and the reason names the directory that keeps the user out.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "support/otheruser.h"

namespace {

using qvt::test::kNobodyGid;
using qvt::test::kNobodyUid;
using qvt::test::Reach;
using qvt::test::UnreachableAs;

TEST(UnreachableAs, NamesThePathAndTheDirectoryThatKeepsTheUserOut)
{
    if (geteuid() != 0) {
        EXPECT_EQ(UnreachableAs(kNobodyUid, kNobodyGid, {}),
                  "running as another user needs root, and this test runs as uid " + std::to_string(geteuid()));
        return;
    }
    char tmpl[] = "/tmp/qvt-reach.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string top = tmpl, inner = top + "/inner", file = inner + "/file";
    ASSERT_EQ(mkdir(inner.c_str(), 0755), 0);
    std::ofstream(file) << "text\n";

    struct Case {
        const char *name;
        mode_t      top, file;
        int         mode;
        std::string why; // empty: reached
    } cases[] = {
        {"PrivateTop", 0700, 0644, R_OK,
         "out of reach: uid 65534 (gid 65534) cannot read " + file + ", as it cannot search " + top +
             " (Permission denied)"},
        {"Open", 0755, 0644, R_OK, ""},
        {"SearchOnly", 0711, 0644, R_OK, ""},
        {"UnreadableFile", 0755, 0600, R_OK,
         "out of reach: uid 65534 (gid 65534) cannot read " + file + " (Permission denied)"},
        {"UnwritableFile", 0755, 0644, R_OK | W_OK,
         "out of reach: uid 65534 (gid 65534) cannot read and write " + file + " (Permission denied)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(chmod(top.c_str(), c.top), 0);
        ASSERT_EQ(chmod(file.c_str(), c.file), 0);
        EXPECT_EQ(UnreachableAs(kNobodyUid, kNobodyGid, {{file, c.mode}}), c.why);
    }
    // A later need that is out of reach is found after the ones reached;
    // a missing one is named as missing.
    ASSERT_EQ(chmod(top.c_str(), 0755), 0);
    EXPECT_EQ(UnreachableAs(kNobodyUid, kNobodyGid, {{file, R_OK}, {inner + "/gone", R_OK}}),
              "out of reach: uid 65534 (gid 65534) cannot read " + inner + "/gone (No such file or directory)");
    std::filesystem::remove_all(top);
}

} // namespace
