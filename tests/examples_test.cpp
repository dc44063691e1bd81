// The bundled examples, run by the built program, keep what the README says of them.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

#include "formats/record.h"
#include "test_support.h"

namespace wavetrak {
namespace {

using testing::TempDir;

std::vector<Component> run_example(const std::string& name) {
    TempDir dir;
    testing::copy_example(dir, name);
    testing::ProgramResult result = testing::run_program(dir);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    std::istringstream records(dir.read("b.out"));
    int leading = -1;
    records >> leading;
    EXPECT_EQ(leading, 0);
    std::vector<Component> components;
    Component c;
    while (records >> c.amp >> c.omega >> c.phase) components.push_back(c);
    return components;
}

double hz(const Component& c) { return c.omega / (2 * std::numbers::pi); }

struct Expected {
    double amp;
    double amp_tolerance;
    double hz;
    double hz_tolerance;
};

TEST(Examples, KeepWhatTheReadmeSays) {
    struct ExampleCase {
        std::string name;
        std::vector<Expected> components;
    };
    const ExampleCase cases[] = {
        // Every true frequency (12, 50 and 120 Hz) within 0.02 Hz; amplitudes 2.03, 0.70, 0.48.
        {"three_tones",
         {{2.03, 0.005, 12, 0.02}, {0.70, 0.005, 50, 0.02}, {0.48, 0.005, 120, 0.02}}},
        // A first component of 1.19 near 19.5 Hz that takes some of both tones, then 0.35 at
        // 20.56 Hz.
        {"beat", {{1.19, 0.005, 19.5, 0.1}, {0.35, 0.005, 20.56, 0.005}}},
        // One constant amplitude (0.63) for the decaying 8 Hz tone; the empty band ends with 0.
        {"struggle", {{0.63, 0.005, 8, 0.1}, {0.0, 0.0, 60, 10}}},
    };
    for (const ExampleCase& example : cases) {
        SCOPED_TRACE(example.name);
        std::vector<Component> got = run_example(example.name);
        ASSERT_EQ(got.size(), example.components.size());
        for (std::size_t k = 0; k < got.size(); ++k) {
            const Expected& want = example.components[k];
            EXPECT_NEAR(got[k].amp, want.amp, want.amp_tolerance) << "component " << k + 1;
            EXPECT_NEAR(hz(got[k]), want.hz, want.hz_tolerance) << "component " << k + 1;
        }
    }
}

}  // namespace
}  // namespace wavetrak
