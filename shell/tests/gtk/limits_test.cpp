// The bridge's limits on WebKitGTK itself: an 8 MiB string, a 200 000-key call
// and a hand-made 8 MiB text are refused in the shell's own script world and
// their calls settle at once; a small call right after is answered; a flood
// of small calls is answered (run or refused) and leaves the loop answering.
// The flood's figures for 10 s at 10 000 calls a second: bridge_flood.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "limits_run.hpp"

namespace {

TEST(GtkBridgeLimits, OversizedCallsSettleAtOnceAndAFloodLeavesTheLoopAnswering) {
  // A reply answered twice is only a critical warning from WebKit: fatal here.
  g_log_set_always_fatal(static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
  auto out = limits::run(10000, 2);
  ASSERT_TRUE(out.status) << out.status.error().message;
  ASSERT_EQ(out.title.rfind("done ", 0), 0u) << out.title;
  const auto page = nlohmann::json::parse(out.title.substr(5));
  SCOPED_TRACE(page.dump());
  for (const char* what : {"string", "keys", "hand"}) {
    SCOPED_TRACE(what);
    EXPECT_EQ(page[what].value("error", ""), "the call is larger than 256 KiB");
    EXPECT_LT(page[what]["ms"].get<double>(), 1000);
  }
  EXPECT_EQ(page["small"]["value"], nlohmann::json({{"x", 1}}));
  // 100 ms is the figure bridge_flood measures in the shipped build; the
  // sanitizers here take several times longer.
  EXPECT_LT(page["small"]["ms"].get<double>(), 1000);
  const auto& flood = page["flood"];
  EXPECT_EQ(flood["sent"].get<int>(), 20000);
  EXPECT_EQ(flood["answered"].get<int>() + flood["refused"].get<int>(), 20000) << "every call settles";
  EXPECT_GT(flood["refused"].get<int>(), 0) << "the window's rate holds";
  EXPECT_GT(flood["answered"].get<int>(), 200) << "calls within the rate still run";
  EXPECT_GT(flood["probes"].get<int>(), 5);
  EXPECT_LT(flood["probe_max_ms"].get<double>(), 2000);
  EXPECT_EQ(page["after"]["value"], nlohmann::json({{"x", 2}}));
  EXPECT_GT(out.loop_samples, 50u);
  EXPECT_LT(out.loop_max_ms, 2000) << "the loop stopped answering during the flood";
}

}  // namespace
