// A test program whose cases are whatever VELKO_FAKE names, for the tests of how CTest's entries run
// test programs: words "Suite.Case=what", what being one of
//   pass, fail, skip        as GoogleTest's own;
//   exit0, _exit0, exit77   the case (or the code under test) ends the program with that status;
//   fail-saying-skipped     fails with a child's output that holds GoogleTest's "[  SKIPPED ]".
// No VELKO_FAKE: a program with no cases.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

class FakeCase : public ::testing::Test {
public:
    explicit FakeCase(std::string what) : what_(std::move(what)) {}
    void TestBody() override {
        if (what_ == "fail") FAIL() << "failed as told";
        if (what_ == "skip") GTEST_SKIP() << "skipped as told";
        if (what_ == "exit0") std::exit(0);
        if (what_ == "_exit0") ::_exit(0);
        if (what_ == "exit77") std::exit(77);
        if (what_ == "fail-saying-skipped") FAIL() << "the child said:\n[  SKIPPED ] Child.Case (0 ms)\n";
    }

private:
    std::string what_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const char* fake = std::getenv("VELKO_FAKE");
    std::istringstream words(fake ? fake : "");
    for (std::string word; words >> word;) {
        const auto dot = word.find('.');
        const auto is = word.find('=');
        if (dot == std::string::npos || is == std::string::npos || is < dot) return 2;
        const std::string suite = word.substr(0, dot), name = word.substr(dot + 1, is - dot - 1),
                          what = word.substr(is + 1);
        ::testing::RegisterTest(suite.c_str(), name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                [what]() -> ::testing::Test* { return new FakeCase(what); });
    }
    return RUN_ALL_TESTS();
}
