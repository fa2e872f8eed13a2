// qxmd-replay --svg: both pictures of a recording are written whole into
// the folder (created if missing), with units on their axes, a legend and
// the events of the main output marked, the truth's errors when --truth is
// given; a folder that cannot be made is an error; the main output stays
// the default one; an input name of any length and with any of XML's
// special characters still gives well-formed pictures.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include "host/android/log_capture.h"
#include "tests/fixtures/replay_run.h"
#include "tests/fixtures/small_recording.h"
#include "tests/fixtures/svg_faults.h"

namespace {

using qxmd_test::ReadFile;
using qxmd_test::RunReplay;
using qxmd_test::SvgLayoutFaults;
using qxmd_test::TempDir;

const std::string kRows = qxmd_test::kSmallRows;
const std::string kTruth = qxmd_test::kSmallTruth;

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(ReplaySvg, WritesBothPicturesWithUnitsLegendAndEvents) {
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("walk.txt");
  const std::string truth = tmp.Path("walk.truth.csv");
  std::ofstream(input) << kRows;
  std::ofstream(truth) << kTruth;
  const std::string dir = tmp.Path("pictures");  // made by the tool
  const std::string samples = tmp.Path("pictures/walk-samples.svg");
  const std::string time = tmp.Path("pictures/walk-time.svg");
  const qxmd_test::ReplayRun plain = RunReplay({input});
  const qxmd_test::ReplayRun run = RunReplay({"--svg", dir, input});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, plain.out);
  EXPECT_TRUE(Contains(run.err, "wrote " + samples)) << run.err;

  for (const std::string& path : {samples, time}) {
    const std::string svg = ReadFile(path);
    ASSERT_EQ(svg.rfind("<svg xmlns='http://www.w3.org/2000/svg'", 0), 0u)
        << path;
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n") << path;
    EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1) << path;
  }
  const std::string s = ReadFile(samples);
  EXPECT_TRUE(Contains(s, "x [µT]"));
  EXPECT_TRUE(Contains(s, "z [µT]"));
  EXPECT_TRUE(Contains(s, "admitted samples"));
  const std::string t = ReadFile(time);
  EXPECT_TRUE(Contains(t, "field [µT]"));
  EXPECT_TRUE(Contains(t, "angle [°]"));
  EXPECT_TRUE(Contains(t, ">yaw<"));
  EXPECT_TRUE(Contains(t, "sensor overflow (1)"));  // row 3's code 4
  EXPECT_TRUE(Contains(t, "field change (0)"));
  EXPECT_TRUE(Contains(t, ">row<"));  // no times in the input
  EXPECT_FALSE(Contains(t, "error [°]"));

  // With the truth: its errors, and its times on the axis.
  const qxmd_test::ReplayRun withTruth =
      RunReplay({"--svg", dir, "--truth", truth, input});
  ASSERT_EQ(withTruth.status, 0) << withTruth.err;
  const std::string t2 = ReadFile(time);
  EXPECT_TRUE(Contains(t2, "error [°]"));
  EXPECT_TRUE(Contains(t2, ">heading<"));
  EXPECT_TRUE(Contains(t2, "time [s]"));
}

TEST(ReplaySvg, AFolderThatCannotBeMadeIsAnError) {
  LogCapture log;
  TempDir tmp;
  const std::string input = tmp.Path("rows.txt");
  std::ofstream(input) << kRows;
  const qxmd_test::ReplayRun run =
      RunReplay({"--svg", "/nonexistent/pictures", input});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(
      Contains(run.err, "cannot create the folder /nonexistent/pictures"))
      << run.err;
}

// A small well-formedness check of the pictures the tool writes: every '&'
// starts one of XML's five entities, every '<' starts a tag whose
// attributes are quoted and hold no '<', and the tags nest. Returns "" or
// the first fault with its offset.
std::string XmlFault(const std::string& s) {
  static const char* const kEntities[] = {"&amp;", "&lt;", "&gt;", "&apos;",
                                          "&quot;"};
  auto entityAt = [&](size_t i) {
    for (const char* e : kEntities)
      if (s.compare(i, strlen(e), e) == 0) return true;
    return false;
  };
  auto fault = [](const char* what, size_t i) {
    return std::string(what) + " at offset " + std::to_string(i);
  };
  auto isName = [](char c) { return isalnum((unsigned char)c) || c == '-'; };
  std::vector<std::string> open;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '&' && !entityAt(i)) return fault("a bare '&'", i);
    if (s[i] != '<') {
      ++i;
      continue;
    }
    size_t j = i + 1;
    const bool closing = j < s.size() && s[j] == '/';
    if (closing) ++j;
    const size_t nameStart = j;
    while (j < s.size() && isName(s[j])) ++j;
    const std::string name = s.substr(nameStart, j - nameStart);
    if (name.empty()) return fault("a '<' that starts no tag", i);
    for (;;) {
      while (j < s.size() && s[j] == ' ') ++j;
      if (j >= s.size()) return fault("an unclosed tag", i);
      if (s[j] == '>' || s.compare(j, 2, "/>") == 0) break;
      while (j < s.size() && (isName(s[j]) || s[j] == ':')) ++j;
      if (s.compare(j, 2, "='") != 0 && s.compare(j, 2, "=\"") != 0)
        return fault("an unquoted attribute", j);
      const char quote = s[j + 1];
      const size_t end = s.find(quote, j + 2);
      if (end == std::string::npos) return fault("an unclosed value", j);
      for (size_t k = j + 2; k < end; ++k) {
        if (s[k] == '<') return fault("a '<' in a value", k);
        if (s[k] == '&' && !entityAt(k)) return fault("a bare '&'", k);
      }
      j = end + 1;
    }
    const bool empty = s[j] == '/';
    if (closing) {
      if (open.empty() || open.back() != name)
        return fault("a closing tag that closes nothing open", i);
      open.pop_back();
    } else if (!empty) {
      open.push_back(name);
    }
    i = j + (empty ? 2 : 1);
  }
  return open.empty() ? "" : "<" + open.back() + "> never closed";
}

// Names that the pictures' titles carry: long enough to outgrow any fixed
// line buffer once escaped, and with each character XML treats specially.
class ReplaySvgNameTest : public ::testing::TestWithParam<std::string> {};

TEST_P(ReplaySvgNameTest, GivesWellFormedPictures) {
  LogCapture log;
  TempDir tmp;
  const std::string name = GetParam();
  const std::string input = tmp.Path(name + ".txt");
  std::ofstream(input) << kRows;
  const std::string dir = tmp.Path("pictures");
  const qxmd_test::ReplayRun run = RunReplay({"--svg", dir, input});
  ASSERT_EQ(run.status, 0) << run.err;
  for (const char* picture : {"-samples.svg", "-time.svg"}) {
    const std::string path = dir + "/" + name + picture;
    const std::string svg = ReadFile(path);
    EXPECT_EQ(XmlFault(svg), "") << path;
    EXPECT_EQ(svg.substr(svg.size() - 7), "</svg>\n") << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Names, ReplaySvgNameTest,
                         ::testing::Values(std::string(90, '&'),
                                           "it's \"here\" <a> & more"));

// The check itself finds the faults the pictures must not have.
TEST(ReplaySvgXmlCheck, FindsBareAmpersandsLooseTagsAndQuotes) {
  EXPECT_EQ(XmlFault("<svg a='1'><text>a &amp; b</text></svg>"), "");
  EXPECT_NE(XmlFault("<svg><text>a & b</text></svg>"), "");
  EXPECT_NE(XmlFault("<svg><text>a < b</text></svg>"), "");
  EXPECT_NE(XmlFault("<svg><text>cut short"), "");
  EXPECT_NE(XmlFault("<svg a='x'b'></svg>"), "");
  EXPECT_NE(XmlFault("<svg a=1></svg>"), "");
}

// The pictures of the committed trial next to an attached magnet, with its
// truth, as a person reads them: no text on another or beyond the picture,
// no "-0" tick, data in every panel; the few samples far off the sphere are
// drawn on the edge and counted instead of setting the scale, the errors
// are on a log scale and the time axis in seconds.
TEST(ReplaySvg, PicturesOfAMagnetTrialStayReadable) {
  LogCapture log;
  TempDir tmp;
  const std::string trial =
      std::string(QXMD_REALDATA_DIR) + "/33_disturbed_attached_magnet_2cm";
  const std::string dir = tmp.Path("pictures");
  const qxmd_test::ReplayRun run = RunReplay(
      {"--svg", dir, "--truth", trial + ".truth.csv", trial + ".txt"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string samples =
      ReadFile(dir + "/33_disturbed_attached_magnet_2cm-samples.svg");
  const std::string time =
      ReadFile(dir + "/33_disturbed_attached_magnet_2cm-time.svg");
  EXPECT_EQ(SvgLayoutFaults(samples), "");
  EXPECT_EQ(SvgLayoutFaults(time), "");
  EXPECT_TRUE(Contains(samples, "one scale for the three projections"));
  EXPECT_FALSE(Contains(samples, "; 0 samples and")) << "none marked";
  EXPECT_TRUE(Contains(samples, "fill='white' stroke='#2e86c1'"));
  EXPECT_TRUE(Contains(time, "log scale"));
  EXPECT_TRUE(Contains(time, ">0.1<"));
  EXPECT_TRUE(Contains(time, ">time [s]<"));
  EXPECT_TRUE(Contains(time, ">-180<") && Contains(time, ">90<"));
}

// The layout check finds each fault it is for, and passes a clean picture.
struct LayoutCase {
  const char* name;
  const char* body;  /* inside a picture of 200 x 100 pixels */
  const char* fault; /* "" for none */
};
const LayoutCase kLayoutCases[] = {
    {"clean",
     "<text x='10' y='20' font-size='10'>a label</text>"
     "<text x='10' y='40' font-size='10'>another</text>"
     "<g class='panel'><polyline points='0,0 1,1'/></g>",
     ""},
    {"overlap",
     "<text x='10' y='20' font-size='10'>a label</text>"
     "<text x='30' y='24' font-size='10'>another</text>",
     "overlapping: 'a label' and 'another'"},
    {"beyond the right edge",
     "<text x='150' y='20' font-size='10'>a long subtitle</text>",
     "beyond the picture"},
    {"turned beyond the top",
     "<text x='20' y='20' text-anchor='middle' font-size='10' "
     "transform='rotate(-90 20 20)'>a y title</text>",
     "beyond the picture"},
    {"minus zero", "<text x='10' y='20' font-size='10'>-0</text>",
     "a signed zero: '-0'"},
    {"empty panel", "<g class='panel'><rect x='1' y='1'/></g>",
     "panel 0 has nothing drawn"},
    {"a panel that says why it is empty",
     "<g class='panel'><text class='note' x='10' y='20' font-size='10'>no "
     "events</text></g>",
     ""},
};

class SvgLayoutCheck : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(SvgLayoutCheck, FindsTheFault) {
  const LayoutCase& c = GetParam();
  const std::string svg =
      std::string("<svg width='200' height='100'>") + c.body + "</svg>\n";
  const std::string faults = SvgLayoutFaults(svg);
  if (c.fault[0] == '\0')
    EXPECT_EQ(faults, "");
  else
    EXPECT_TRUE(Contains(faults, c.fault)) << faults;
}

INSTANTIATE_TEST_SUITE_P(Cases, SvgLayoutCheck,
                         ::testing::ValuesIn(kLayoutCases),
                         [](const ::testing::TestParamInfo<LayoutCase>& i) {
                           std::string n;
                           for (const char* p = i.param.name; *p; ++p)
                             n += isalnum((unsigned char)*p) ? *p : '_';
                           return n;
                         });

}  // namespace
