// qxmd-replay --html: one page that loads nothing from elsewhere, whose
// embedded data cannot close its script element, with the estimator's
// decisions under --explain (while the explain file stays the same); the
// main output stays the default one; a page that cannot be written is an
// error. The report kit's encoders are pinned against known values, and
// the thinning of long runs keeps every peak. (The page's drawing and its
// zoom are checked in a browser: html_browser_test.sh.)
#include <gtest/gtest.h>
#include <math.h>

#include <fstream>
#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/small_recording.h"
#include "tools/common/tool_html.h"
#include "tools/common/tool_text.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::RunReplay;
using qxmd_test::TempDir;

// The small recording with comments for the page's foot (one that would
// close the page's script if it were not escaped).
const std::string kRows = std::string(
                              "# a recording for the page's foot "
                              "</script><b>\n# st1 hxl hxh\n") +
                          qxmd_test::kSmallRows;
const std::string kTruth = qxmd_test::kSmallTruth;

const std::string kTrial =
    std::string(QXMD_REALDATA_DIR) + "/02_undisturbed_slow_rotation_B";

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos;
       at = text.find(part, at + 1))
    ++n;
  return n;
}

// The embedded JSON: from its element's opening to the first "</script>".
std::string DataBlock(const std::string& page) {
  const std::string open =
      "<script type=\"application/json\" id=\"qxmd-data\">";
  const size_t from = page.find(open);
  if (from == std::string::npos) return "";
  const size_t start = from + open.size();
  return page.substr(start, page.find("</script>", start) - start);
}

TEST(ReplayHtml, WritesOneSelfContainedPageAndLeavesTheOutputAsItWas) {
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("it's <a> & \"b\".txt");
  const std::string truth = tmp.Path("walk.truth.csv");
  const std::string page = tmp.Path("walk.html");
  std::ofstream(input) << kRows;
  std::ofstream(truth) << kTruth;
  const qxmd_test::ReplayRun plain = RunReplay({"--truth", truth, input});
  const qxmd_test::ReplayRun run =
      RunReplay({"--html", page, "--truth", truth, input});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, plain.out);
  EXPECT_TRUE(Contains(run.err, "wrote " + page)) << run.err;

  const std::string html = ReadFile(page);
  EXPECT_EQ(html.rfind("<!DOCTYPE html>\n", 0), 0u);
  EXPECT_EQ(html.substr(html.size() - 8), "</html>\n");
  for (const char* outside : {" src=", "href=", "url(", "@import", "http://",
                              "https://", "<link", "<img", "<iframe"})
    EXPECT_FALSE(Contains(html, outside)) << outside;
  // Two script elements, the data's and the drawing's, and nothing from
  // the input opens or closes another.
  EXPECT_EQ(Count(html, "<script"), 2u);
  EXPECT_EQ(Count(html, "</script>"), 2u);
  const std::string data = DataBlock(html);
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.find('<'), std::string::npos);
  EXPECT_TRUE(Contains(html, "<title>qxmd-replay: " + tmp.dir + "/" +
                                 "it&apos;s &lt;a&gt; &amp; &quot;b&quot;.txt"
                                 "</title>"))
      << html.substr(0, 400);
  // The recording's source line at the foot, a list of columns not.
  EXPECT_TRUE(Contains(
      html,
      "<p># a recording for the page&apos;s foot &lt;/script&gt;&lt;b&gt;"
      "</p>"));
  EXPECT_FALSE(Contains(html, "st1 hxl"));
  // The truth's errors have their panel; the overflow its lane.
  EXPECT_TRUE(Contains(data, "\"title\":\"error against the truth"));
  EXPECT_TRUE(Contains(data, "\"sensor overflow\""));
}

TEST(ReplayHtml, ExplainAddsTheEstimatorsDecisionsAndKeepsItsFile) {
  LogCapture log;
  TempDir tmp;
  const std::string input = kTrial + ".txt";
  const std::string alone = tmp.Path("alone.csv");
  const std::string with = tmp.Path("with.csv");
  const std::string page = tmp.Path("trial.html");
  const std::string bare = tmp.Path("bare.html");
  ASSERT_EQ(RunReplay({"--explain", alone, input}).status, 0);
  const qxmd_test::ReplayRun run =
      RunReplay({"--explain", with, "--html", page, input});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(ReadFile(with), ReadFile(alone));

  const std::string html = ReadFile(page);
  EXPECT_TRUE(Contains(html,
                       "; refused by candidate_range (the last centres "
                       "span "));
  EXPECT_TRUE(Contains(html, "; accepted, accuracy 3, offset "));
  EXPECT_TRUE(Contains(html, "accuracy 3 from 2"));
  EXPECT_FALSE(Contains(html, "Run with --explain FILE"));
  // The trial's credit line is quoted.
  EXPECT_TRUE(Contains(html, "CC BY 4.0"));

  ASSERT_EQ(RunReplay({"--html", bare, input}).status, 0);
  const std::string plain = ReadFile(bare);
  EXPECT_TRUE(Contains(plain, "Run with --explain FILE"));
  EXPECT_FALSE(Contains(plain, "refused by"));
}

TEST(ReplayHtml, APageThatCannotBeWrittenIsAnError) {
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("walk.txt");
  std::ofstream(input) << kRows;
  const std::string page = tmp.Path("missing/walk.html");
  const qxmd_test::ReplayRun run = RunReplay({"--html", page, input});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(Contains(run.err, page)) << run.err;
  EXPECT_FALSE(std::ifstream(page).good());
}

TEST(ToolHtml, EncodesBase64AndScriptSafeJson) {
  EXPECT_EQ(ToolBase64("Man", 3), "TWFu");
  EXPECT_EQ(ToolBase64("Ma", 2), "TWE=");
  EXPECT_EQ(ToolBase64("M", 1), "TQ==");
  EXPECT_EQ(ToolBase64("\xff\xfe\x00\x01", 4), "//4AAQ==");
  EXPECT_EQ(ToolJsonString("a\"b\\c\n</script>&\xc2\xb5T"),
            "\"a\\\"b\\\\c\\u000a\\u003c/script\\u003e\\u0026\xc2\xb5T\"");
}

TEST(ToolHtml, StoresValuesRoundedAndClippedAboveTheMissingMark) {
  EXPECT_EQ(ToolHtmlValue(4.56, 0.1), 46);
  EXPECT_EQ(ToolHtmlValue(-4.56, 0.1), -46);
  EXPECT_EQ(ToolHtmlValue(1e9, 1), 32767);
  EXPECT_EQ(ToolHtmlValue(-1e9, 1), -32767);
  EXPECT_EQ(ToolHtmlValue(NAN, 1), TOOL_HTML_MISSING);
}

// A long track becomes pairs of block minima and maxima: a one-entry spike
// and a gap (missing values) survive, and the block size is told.
TEST(ToolHtml, ThinningKeepsEveryPeak) {
  ToolHtmlTrack t;
  t.series.resize(1);
  for (int i = 0; i < 1000; ++i) {
    t.x.push_back(i * 0.01);
    t.id.push_back(i + 1);
    t.series[0].values.push_back(i == 777   ? 500
                                 : i >= 900 ? TOOL_HTML_MISSING
                                            : (int16_t)(i % 7));
  }
  ToolHtmlThinTrack(&t, 100);
  EXPECT_EQ(t.block, 20);
  ASSERT_EQ(t.x.size(), 100u);
  ASSERT_EQ(t.series[0].values.size(), 100u);
  // Block 38 holds rows 761..780: minimum 0 at its first x, the spike as
  // its maximum at its middle.
  EXPECT_EQ(t.id[76], 761);
  EXPECT_DOUBLE_EQ(t.x[76], 7.60);
  EXPECT_DOUBLE_EQ(t.x[77], 7.70);
  EXPECT_EQ(t.series[0].values[76], 0);
  EXPECT_EQ(t.series[0].values[77], 500);
  EXPECT_EQ(t.series[0].values[98], TOOL_HTML_MISSING);
  EXPECT_EQ(t.series[0].values[99], TOOL_HTML_MISSING);

  ToolHtmlTrack shortTrack;
  shortTrack.x = {0, 1};
  shortTrack.id = {1, 2};
  ToolHtmlThinTrack(&shortTrack, 100);
  EXPECT_EQ(shortTrack.block, 1);
  EXPECT_EQ(shortTrack.x.size(), 2u);
}

}  // namespace
