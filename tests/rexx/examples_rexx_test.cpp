// The procedures in examples/ as a user first runs them: without the
// package loadable they stop at once and say why, instead of running on
// with empty values.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/paths.h"
#include "support/regina.h"

namespace {

using qvt::test::RunInterpreter;

// Where an interpreter cannot find the package: an empty add-on directory
// and nothing on the loader's path.
class ExampleWithoutThePackage : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (std::filesystem::exists(qvt::test::ReginaAddonDir() + "/libqvtrxr.so"))
            GTEST_SKIP() << "qvtrxr is installed where Regina finds it alone";
        char tmpl[] = "/tmp/qvt-noaddon-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        empty = tmpl;
    }
    void TearDown() override
    {
        if (!empty.empty())
            std::filesystem::remove_all(empty);
    }

    std::string empty;
};

TEST_F(ExampleWithoutThePackage, StopsWithTheReasonAndAFailure)
{
    struct Case {
        const char *what;
        std::string interpreter;
        std::string says;
    } cases[] = {
        {"regina, the package not installed", qvt::test::ReginaProgram(),
         "qvtrxr is not found: see REGINA_ADDON_DIR"},
        {"rexx, which loads no packages", qvt::test::StaticRexxProgram(),
         "qvtrxr needs regina: this interpreter loads no packages"},
    };
    for (const char *example : {"first.rexx", "tour.rexx"}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(example) + " under " + c.what);
            if (c.interpreter.empty()) {
                std::printf("no %s on this machine: skipped\n", c.what);
                continue;
            }
            auto run = RunInterpreter(c.interpreter, qvt::test::SourceDir() + "/examples/" + example,
                                      {{"LD_LIBRARY_PATH", ""}, {"REGINA_ADDON_DIR", empty},
                                       {"QVTKZM_BUS", "off"}},
                                      60);
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            EXPECT_EQ(run.out, c.says + "\n") << run.err;
            EXPECT_EQ(run.err.find("not found"), std::string::npos)
                << "a function went to the shell: " << run.err;
        }
    }
}

} // namespace
