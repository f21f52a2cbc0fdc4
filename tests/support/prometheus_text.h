// A strict reader of the Prometheus text exposition format (version 0.0.4), for tests of what
// the worker serves on /metrics: it refuses what a scraper could misread, not only what it
// would reject.
//   auto samples = parsePrometheusText(body);
//   ASSERT_TRUE(samples) << samples.error().message();
//   EXPECT_EQ(samples->at(R"(vexa_tasks_running)"), 1);
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vexa::testing {

// Every sample by its series as written ("name{a=\"x\",le=\"1\"}", "name" without labels),
// unescaped label values re-escaped the standard way. Errors, with the line number: a line
// that is not a comment, HELP, TYPE or sample; a bad metric or label name, label escape or
// value; HELP or TYPE twice, or TYPE after a sample of its family; an unknown type; a family
// whose lines are not together; a sample whose name does not fit its family's type (a
// histogram has only _bucket with an "le" label, _sum and _count); a series twice; histogram
// buckets not in increasing "le" order, not cumulative, without "+Inf", or a _count other than
// the "+Inf" bucket; a missing _sum or _count; text not ending in a line feed.
[[nodiscard]] core::Result<std::map<std::string, double>> parsePrometheusText(
    std::string_view text);

}  // namespace vexa::testing
