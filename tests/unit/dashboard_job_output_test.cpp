// A job child's output read without any child: every case is fed cut at every byte (and one byte
// at a time), and must read the same however it was cut: lines, the two markers and what they
// report, lines and markers on either stream, and the held-back head of an over-long line.
#include <gtest/gtest.h>

#include "dashboard/job_output.h"

namespace vantle::dashboard {
namespace {

// What a feed yields, one text per line read: "1:text" for text on stream 1, "0:paused r2 {usage}
// {pause}" for a marker's report.
std::string describe(int which, const OutputLine& line) {
  const std::string stream = std::to_string(which) + ":";
  if (const auto* text = std::get_if<std::string>(&line)) return stream + *text;
  const auto* report = std::get_if<MarkerReport>(&line);
  if (!report) return stream + "(nothing)";
  return stream + (report->kind == MarkerReport::Kind::Paused ? "paused " : "waiting ") +
         report->runId.value_or("-") + " " + json::dumpCompact(report->usage) + " " +
         json::dumpCompact(report->pause);
}

// Feeds each stream's text in the pieces given by `cuts` (offsets into each text), then ends it.
std::vector<std::string> read(const std::array<std::string, 2>& streams, const std::vector<size_t>& cuts) {
  std::vector<std::string> out;
  JobOutput output;
  auto sink = [&](int which, OutputLine line) {
    if (!std::holds_alternative<std::monostate>(line)) out.push_back(describe(which, line));
  };
  for (int which = 0; which < 2; ++which) {
    const std::string& text = streams[which];
    size_t from = 0;
    for (size_t cut : cuts) {
      if (cut <= from || cut >= text.size()) continue;
      output.feed(which, std::string_view(text).substr(from, cut - from), sink);
      from = cut;
    }
    output.feed(which, std::string_view(text).substr(from), sink);
    output.finish(which, sink);
  }
  return out;
}

TEST(DashboardJobOutput, LinesAndMarkersReadTheSameHoweverTheBytesAreCut) {
  const std::string usage = R"({"provider":"codex","available":true,"windows":[]})";
  struct Case {
    const char* name;
    std::array<std::string, 2> streams;  // stdout, stderr
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"ordinary lines",
       {"one\r\n\n  two  \nx\r\r\ntail\r", "oops\n"},
       {"0:one", "0:  two  ", "0:x\r", "0:tail", "1:oops"}},
      {"paused marker between lines",
       {"before\n__VANTLE_PAUSED__:{\"runId\":\"r2\",\"usage\":" + usage +
            ",\"pause\":{\"reason\":\"verification_evidence\"}}\r\nafter\n",
        ""},
       {"0:before", "0:paused r2 " + usage + " {\"reason\":\"verification_evidence\"}", "0:after"}},
      {"waiting at the reserve",
       {"__VANTLE_WAITING_CAPACITY__:{\"runId\":\"r3\",\"usage\":" + usage +
            ",\"reserve\":{\"state\":\"reserve\"},\"pause\":null}\n",
        ""},
       {"0:waiting r3 " + usage + " {\"reason\":\"handoff_reserve\",\"usage\":" + usage +
        ",\"reserve\":{\"state\":\"reserve\"}}"}},
      {"waiting with capacity used up, its pause kept when it has one",
       {"__VANTLE_WAITING_CAPACITY__:{\"reserve\":{\"state\":\"exhausted\"}}\n"
        "__VANTLE_WAITING_CAPACITY__:{\"pause\":{\"reason\":\"auth\"}}\n",
        ""},
       {"0:waiting - null {\"reason\":\"usage_limit\",\"usage\":null,\"reserve\":{\"state\":\"exhausted\"}}",
        "0:waiting - null {\"reason\":\"auth\"}"}},
      {"a marker on stderr and one as the last line without a line feed",
       {"__VANTLE_PAUSED__:{\"runId\":\"r4\"}", "__VANTLE_PAUSED__:{\"pause\":{\"reason\":\"auth\"}}\n"},
       {"0:paused r4 null null", "1:paused - null {\"reason\":\"auth\"}"}},
      {"payloads that are no JSON object change nothing and are not published",
       {"__VANTLE_PAUSED__:{\"runId\":\"r2\",\n__VANTLE_PAUSED__:[1]\n__VANTLE_WAITING_CAPACITY__:\nnext\n",
        ""},
       {"0:next"}},
      {"a marker only counts at the start of a line",
       {" __VANTLE_PAUSED__:{}\nsaid __VANTLE_WAITING_CAPACITY__:{}\n__VANTLE_PAUSED_:{}\n", ""},
       {"0: __VANTLE_PAUSED__:{}", "0:said __VANTLE_WAITING_CAPACITY__:{}", "0:__VANTLE_PAUSED_:{}"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(read(c.streams, {}), c.expected);
    const size_t longest = std::max(c.streams[0].size(), c.streams[1].size());
    for (size_t cut = 1; cut < longest; ++cut) {
      ASSERT_EQ(read(c.streams, {cut}), c.expected) << "cut at byte " << cut;
    }
    std::vector<size_t> everyByte;
    for (size_t cut = 1; cut < longest; ++cut) everyByte.push_back(cut);
    ASSERT_EQ(read(c.streams, everyByte), c.expected) << "one byte at a time";
  }
}

TEST(DashboardJobOutput, AnOverLongLineIsHandedOnAndItsRestIsNeverAMarker) {
  // Agent text longer than what is held back, then a forged marker on the same line: the head is
  // handed on once it outgrows the limit, and what follows is still the middle of that line. A real
  // marker on the next line still counts.
  const std::string head(MAX_PENDING_BYTES + 4092, 'A');
  const std::string forged = "__VANTLE_PAUSED__:{\"runId\":\"forged\"}";
  const std::string text = head + forged + "\r\nnext\n__VANTLE_WAITING_CAPACITY__:{\"runId\":\"real\"}\n";
  for (const std::vector<size_t>& cuts :
       {std::vector<size_t>{65536, MAX_PENDING_BYTES, MAX_PENDING_BYTES + 1, head.size() + 3},
        std::vector<size_t>{head.size()}, std::vector<size_t>{MAX_PENDING_BYTES + 2}}) {
    const auto lines = read({text, ""}, cuts);
    ASSERT_EQ(lines.size(), 4u);
    // Whatever the cut, the line is handed on whole in two parts: the held-back head and its rest.
    EXPECT_EQ(lines[0].size() + lines[1].size() - 4, head.size() + forged.size());
    EXPECT_EQ(lines[0].substr(0, 3), "0:A");
    EXPECT_TRUE(lines[1].ends_with(forged)) << lines[1].substr(0, 80);
    EXPECT_EQ(lines[2], "0:next");
    EXPECT_EQ(lines[3], "0:waiting real null {\"reason\":\"usage_limit\",\"usage\":null,\"reserve\":null}");
  }
}

}  // namespace
}  // namespace vantle::dashboard
