/*
 * Checks how decide_compositing picks a compositing mode from a forced setting, a software-GL
 * setting and a renderer probe that is called only when needed, and that it rejects an unknown
 * forced value with an error.
 */
#include "rendering.h"

#include <gtest/gtest.h>

namespace wovo::shell {
namespace {

TEST(Compositing, SoftwareRenderingTurnsItOffAndTheUserMayForceIt) {
    struct Case {
        const char* forced;
        const char* libgl_software;
        std::optional<std::string> renderer;
        Compositing expected;
        bool probed;  // whether the renderer had to be asked
    };
    const std::optional<std::string> gpu = "Mesa Intel(R) UHD Graphics 620 (KBL GT2)";
    // A forced on or off wins, in any letter case, and skips the probe; an empty forced value
    // counts as unset. A libgl_software of 1 or true turns compositing off without probing, while
    // 0 or empty still probes. A software renderer name, or no GL at all, gives Off; a hardware
    // renderer leaves the engine default.
    const Case cases[] = {
        {nullptr, nullptr, gpu, Compositing::EngineDefault, true},
        {nullptr, nullptr, "llvmpipe (LLVM 15.0.6, 256 bits)", Compositing::Off, true},
        {nullptr, nullptr, "softpipe", Compositing::Off, true},
        {nullptr, nullptr, "Software Rasterizer", Compositing::Off, true},
        {nullptr, nullptr, "SWRAST", Compositing::Off, true},
        {nullptr, nullptr, std::nullopt, Compositing::Off, true},  // no usable GL at all
        {nullptr, "1", gpu, Compositing::Off, false},
        {nullptr, "true", gpu, Compositing::Off, false},
        {nullptr, "0", gpu, Compositing::EngineDefault, true},
        {nullptr, "", gpu, Compositing::EngineDefault, true},
        {"", nullptr, gpu, Compositing::EngineDefault, true},
        {"on", nullptr, "llvmpipe", Compositing::On, false},
        {"ON", "1", std::nullopt, Compositing::On, false},
        {"off", nullptr, gpu, Compositing::Off, false},
    };
    for (const auto& c : cases) {
        bool asked = false;
        // The probe only notes that it ran, so each case can check whether asking the renderer was
        // needed.
        auto decided = decide_compositing(c.forced, c.libgl_software, [&] {
            asked = true;
            return c.renderer;
        });
        ASSERT_TRUE(decided) << decided.error();
        EXPECT_EQ(*decided, c.expected)
            << (c.forced ? c.forced : "-") << " " << (c.renderer ? *c.renderer : "no GL");
        EXPECT_EQ(asked, c.probed);
    }
    // Values other than on and off are refused, not ignored.
    auto refused = decide_compositing("yes", nullptr, [] { return std::optional<std::string>(); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "WOVO_COMPOSITING is \"yes\": use on or off");
}

}  // namespace
}  // namespace wovo::shell
