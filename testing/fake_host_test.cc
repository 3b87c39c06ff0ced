// How the stand-in host reads a page request's query: what the service
// sends is taken, anything else is refused with the reason.
#include "testing/fake_host.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace testing_support {
namespace {

using Params = std::vector<std::pair<std::string, std::string>>;

// The query's params form a multimap, so a name listed twice stays in the request twice; the row
// that gives from two times depends on this.
httplib::Request RequestWith(const Params& params) {
  httplib::Request req;
  for (const auto& [k, v] : params) req.params.emplace(k, v);
  return req;
}

TEST(ParsePageQuery, ReadsTheQuery) {
  struct Case {
    Params params;
    PageQuery want;
  };
  // The first row gives only from and expects the defaults: no after_id, limit 100, empty source.
  // In the last row a limit of 201 comes back as 200, so a large limit is lowered, not refused,
  // and from may be 0.
  const Case cases[] = {
      {{{"from", "1500"}}, {1500, std::nullopt, 100, ""}},
      {{{"from", "1500"},
        {"after_id", "42"},
        {"limit", "7"},
        {"order", "asc"},
        {"cursor", "ingest"},
        {"source", "door"}},
       {1500, 42, 7, "door"}},
      {{{"from", "0"}, {"limit", "201"}}, {0, std::nullopt, 200, ""}},
  };
  for (const Case& c : cases) {
    auto q = ParsePageQuery(RequestWith(c.params));
    // Ends the test on a refusal, before the lines below read through q.
    ASSERT_TRUE(q.has_value()) << q.error().message();
    EXPECT_EQ(q->from_ms, c.want.from_ms);
    EXPECT_EQ(q->after_id, c.want.after_id);
    EXPECT_EQ(q->limit, c.want.limit);
    EXPECT_EQ(q->source, c.want.source);
  }
}

TEST(ParsePageQuery, RefusesWhatTheServiceNeverSends) {
  struct Case {
    Params params;
    std::string error;
  };
  // Rows about another parameter also give a valid from, since its absence is an error of its own.
  // An empty after_id is refused, not taken as absent.
  const Case cases[] = {
      {{}, "from is required"},
      {{{"from", "1.5"}}, "from must be a decimal integer, not \"1.5\""},
      {{{"from", "+1"}}, "from must be a decimal integer, not \"+1\""},
      {{{"from", "1"}, {"after_id", "0"}},
       "after_id must be a positive decimal integer, not \"0\""},
      {{{"from", "1"}, {"after_id", ""}}, "after_id must be a positive decimal integer, not \"\""},
      {{{"from", "1"}, {"after_id", "abc"}},
       "after_id must be a positive decimal integer, not \"abc\""},
      {{{"from", "1"}, {"limit", "0"}}, "limit must be a positive integer, not \"0\""},
      {{{"from", "1"}, {"order", "desc"}}, "order must be asc, not \"desc\""},
      {{{"from", "1"}, {"cursor", "live"}}, "cursor must be ingest, not \"live\""},
      {{{"from", "1"}, {"from", "2"}}, "from is given 2 times"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto q = ParsePageQuery(RequestWith(c.params));
    // Must hold before error() is read, as an accepted query has none.
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), c.error);
  }
}

}  // namespace
}  // namespace testing_support
