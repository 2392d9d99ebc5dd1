/*
 * Checks parseSpsDimensions and stripEmulationPrevention three ways: against sets built field by
 * field, against short and truncated input, and against hex sets from real encoders stored as JSON
 * under NSC_TESTDATA. Fields names the values a made-up set varies, and makeSps turns them into
 * SpsWriter calls in SPS field order. SpsWriter keeps one int per bit, and nal() packs and escapes
 * those bits. A failed parse must leave its outputs unchanged, which the -1 sentinels detect.
 */
#include "protocols/h264_sps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "sim/testing/h264_test_bits.h"

namespace nsc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the text two characters at a time as hexadecimal bytes and drops a trailing odd character,
// so "6742a" gives 0x67 0x42.
Bytes fromHex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(
        static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// Writes the fields of a made-up SPS, most significant bit first, and
// escapes the result the way an encoder does.
class SpsWriter {
 public:
  // Appends the low `count` bits of value, highest first; a count of 0 appends nothing.
  SpsWriter& bits(std::uint32_t value, int count) {
    for (int i = count - 1; i >= 0; --i) bits_.push_back((value >> i) & 1);
    return *this;
  }
  SpsWriter& ue(std::uint32_t value) {
    // Exp-Golomb code: v = value + 1 is computed in 64 bits so that 0xFFFFFFFF still fits, and
    // length is the index of v's top bit. The code is length zeros followed by v in length + 1
    // bits; for value 3, v is 4 and length is 2, giving 00100.
    const std::uint64_t v = std::uint64_t{value} + 1;
    int length = 0;
    while ((v >> length) > 1) ++length;
    bits(0, length);
    for (int i = length; i >= 0; --i) bits_.push_back((v >> i) & 1);
    return *this;
  }
  // The NAL unit: header 0x67 and the escaped payload with a stop bit.
  Bytes nal(bool stopBit = true) const {
    std::vector<int> all = bits_;
    // The RBSP stop bit comes first, then zeros up to a byte boundary; without the stop bit the
    // padding alone fills the last byte, which the truncation test relies on.
    if (stopBit) all.push_back(1);
    while (all.size() % 8 != 0) all.push_back(0);
    Bytes raw;
    for (std::size_t i = 0; i < all.size(); i += 8) {
      std::uint8_t b = 0;
      for (int k = 0; k < 8; ++k)
        b = static_cast<std::uint8_t>(b << 1 | all[i + k]);
      raw.push_back(b);
    }
    // test::escapeNal receives the header byte and the packed payload.
    return test::escapeNal(0x67, raw);
  }

 private:
  std::vector<int> bits_;
};

// The case table's aggregate initializers fill these members in this order: profile, width,
// height, frame flag, bottom crop, poc type, scaling flag, chroma format.
struct Fields {
  std::uint32_t profile = 66;
  std::uint32_t widthMbsMinus1 = 0;
  std::uint32_t heightMapUnitsMinus1 = 0;
  bool frameMbsOnly = true;
  std::uint32_t cropBottom = 0;  // no cropping when 0
  std::uint32_t pocType = 0;
  bool scalingMatrix = false;
  std::uint32_t chromaFormat = 1;
};

// Only profile 100 gets the chroma block, one of the profiles parseSpsDimensions reads it for, and
// chroma format 3 adds a separate_colour_plane_flag of 0. Level 40, the left, right and top crop
// of 0 and the other fields are fixed.
Bytes makeSps(const Fields& f) {
  SpsWriter w;
  w.bits(f.profile, 8).bits(0, 8).bits(40, 8).ue(0);
  if (f.profile == 100) {
    w.ue(f.chromaFormat);
    if (f.chromaFormat == 3) w.bits(0, 1);
    w.ue(0).ue(0).bits(0, 1).bits(f.scalingMatrix ? 1 : 0, 1);
  }
  w.ue(0).ue(f.pocType);
  if (f.pocType == 0) w.ue(2);
  // For poc type 1 it writes a delta flag of 0, offsets 3 and 4, a cycle of 2 and that cycle's two
  // entries 7 and 8, so the parser's cycle loop runs twice.
  if (f.pocType == 1) w.bits(0, 1).ue(3).ue(4).ue(2).ue(7).ue(8);
  w.ue(1).bits(0, 1).ue(f.widthMbsMinus1).ue(f.heightMapUnitsMinus1);
  w.bits(f.frameMbsOnly ? 1 : 0, 1);
  // mb_adaptive_frame_field_flag is present only when pictures may be coded as fields.
  if (!f.frameMbsOnly) w.bits(0, 1);
  w.bits(1, 1);  // direct_8x8_inference_flag
  if (f.cropBottom > 0) {
    w.bits(1, 1).ue(0).ue(0).ue(0).ue(f.cropBottom);
  } else {
    w.bits(0, 1);
  }
  w.bits(0, 1);  // vui_parameters_present_flag
  return w.nal();
}

TEST(H264SpsTest, MadeUpSetsGiveTheirSizesOrFail) {
  struct Case {
    const char* name;
    Fields fields;
    bool ok;
    std::int32_t width, height;
  };
  // Expected sizes: every width is 16 × 120 = 1920. 1080p is 16 × 68 = 1088 rows less 2 × 4.
  // Interlaced is 16 × 2 × 34 = 1088 less 4 × 2 or 4 × 4. 4:4:4 is 1088 − 8 with a unit of 1. The
  // last case gives 16 − 2 × 9 = −2, which is refused.
  const Case cases[] = {
      {"1080p progressive, bottom crop 4",
       {66, 119, 67, true, 4},
       true,
       1920,
       1080},
      // An interlaced crop offset counts field rows: 4 frame rows each.
      {"1080 interlaced, bottom crop 2",
       {66, 119, 33, false, 2},
       true,
       1920,
       1080},
      {"interlaced, bottom crop 4", {66, 119, 33, false, 4}, true, 1920, 1072},
      {"4:4:4 crops whole rows",
       {100, 119, 67, true, 8, 0, false, 3},
       true,
       1920,
       1080},
      {"high profile without scaling lists",
       {100, 39, 29, true, 0},
       true,
       640,
       480},
      {"high profile 4:4:4 colour plane flag",
       {100, 19, 14, true, 0, 0, false, 3},
       true,
       320,
       240},
      {"poc type 1 with a cycle", {77, 21, 17, true, 0, 1}, true, 352, 288},
      {"poc type 2", {66, 0, 0, true, 0, 2}, true, 16, 16},
      {"scaling matrices are refused",
       {100, 119, 67, true, 4, 0, true},
       false,
       0,
       0},
      {"crop beyond the picture", {66, 0, 0, true, 9}, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes sps = makeSps(c.fields);
    // The -1 sentinels show whether a failed parse wrote to the outputs.
    std::int32_t width = -1, height = -1;
    EXPECT_EQ(parseSpsDimensions(sps.data(), sps.size(), &width, &height),
              c.ok);
    if (c.ok) {
      EXPECT_EQ(width, c.width);
      EXPECT_EQ(height, c.height);
    } else {
      EXPECT_EQ(width, -1);
      EXPECT_EQ(height, -1);
    }
  }
}

TEST(H264SpsTest, ShortAndTruncatedSets) {
  const Bytes full = makeSps({66, 119, 67, true, 0});
  std::int32_t width = -1, height = -1;
  // A null pointer fails whatever size is claimed, and 3 bytes is below kMinSpsBytes.
  EXPECT_FALSE(parseSpsDimensions(nullptr, 10, &width, &height));
  EXPECT_FALSE(parseSpsDimensions(full.data(), 3, &width, &height));
  EXPECT_EQ(width, -1);
  // Cut after the size fields: frame_mbs_only_flag and cropping read as 0,
  // so the height doubles (two fields of 68 map units each).
  SpsWriter w;
  // These are the fields of makeSps({66, 119, 67}) up to the height, with no stop bit, so
  // frame_mbs_only_flag and the crop flag read the padding zeros.
  w.bits(66, 8)
      .bits(0, 8)
      .bits(40, 8)
      .ue(0)
      .ue(0)
      .ue(2)
      .ue(1)
      .bits(0, 1)
      .ue(119)
      .ue(67);
  const Bytes cut = w.nal(false);
  ASSERT_TRUE(parseSpsDimensions(cut.data(), cut.size(), &width, &height));
  EXPECT_EQ(width, 1920);
  EXPECT_EQ(height, 2 * 16 * 68);
  // Every shorter cut parses without reading past the data; the
  // sanitizers watch the reads.
  for (std::size_t n = 0; n <= full.size(); ++n) {
    // n = 0 gives an empty vector whose data() may be null, so the null and short checks are
    // covered too.
    Bytes part(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    parseSpsDimensions(part.data(), part.size(), &width, &height);
  }
}

TEST(H264SpsTest, EmulationPreventionBytes) {
  struct Case {
    Bytes in, out;
  };
  // Only a 0x03 that follows two zeros and comes before a byte of at most 0x03 is removed. {0, 0,
  // 3} keeps it because it is the last byte, {0, 3, 1} has only one zero, and in {7, 0, 0, 3, 3,
  // 0} the second 0x03 follows 0x00 0x03 and stays.
  const Case cases[] = {
      {{0, 0, 3, 1}, {0, 0, 1}},
      {{0, 0, 3, 4}, {0, 0, 3, 4}},
      {{0, 0, 3}, {0, 0, 3}},
      {{0, 0, 3, 0, 0, 3, 1}, {0, 0, 0, 0, 1}},
      {{0, 3, 1}, {0, 3, 1}},
      {{7, 0, 0, 3, 3, 0}, {7, 0, 0, 3, 0}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stripEmulationPrevention(c.in.data(), c.in.size()), c.out);
  }
}

// Reads a file under NSC_TESTDATA/h264-sps/. A parse failure is reported but the document is still
// returned, so the callers' ASSERT on "cases" is what stops the test.
JsonValue readJson(const std::string& name) {
  std::ifstream in(std::string(NSC_TESTDATA) + "/h264-sps/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  JsonValue doc;
  EXPECT_TRUE(parseJson(text.str(), doc)) << name;
  return doc;
}

// Sets from real encoders and cameras with the sizes their sources state;
// the sets with scaling lists must be refused.
TEST(H264SpsTest, SetsFromRealEncodersAndCameras) {
  // Counts the sets whose size was checked; the total over both files must reach 15.
  int checked = 0;
  const JsonValue vectors = readJson("mediacommon_sps_vectors.json");
  const JsonValue* cases = jsonFind(vectors, "cases");
  ASSERT_NE(cases, nullptr);
  for (const JsonValue& c : cases->array) {
    const std::string name = jsonString(c, "name", "");
    SCOPED_TRACE(name);
    const Bytes sps = fromHex(jsonString(c, "sps_hex", ""));
    std::int32_t width = 0, height = 0;
    const bool ok = parseSpsDimensions(sps.data(), sps.size(), &width, &height);
    // This is the one vector expected to fail, because its set has seq_scaling_matrix_present_flag
    // set to 1.
    if (name == "scaling matrix") {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(width, jsonInt(c, "expected_width", 0));
    EXPECT_EQ(height, jsonInt(c, "expected_height", 0));
    ++checked;
  }
  const JsonValue sprops = readJson("sprop_from_issues.json");
  cases = jsonFind(sprops, "cases");
  ASSERT_NE(cases, nullptr);
  for (const JsonValue& c : cases->array) {
    const std::string description = jsonString(c, "description", "");
    SCOPED_TRACE(description);
    const Bytes sps = fromHex(jsonString(c, "sps_hex", ""));
    // A set quoted with its start code is not an SPS NAL unit.
    if (sps.empty() || (sps[0] & 0x1F) != 7) continue;
    std::int32_t width = 0, height = 0;
    const bool ok = parseSpsDimensions(sps.data(), sps.size(), &width, &height);
    if (description.find("scaling lists") != std::string::npos) {
      EXPECT_FALSE(ok);
      continue;
    }
    ASSERT_TRUE(ok);
    // The expected size is a two-element [width, height] array.
    const JsonValue* size = jsonFind(c, "width_height_by_independent_check");
    ASSERT_TRUE(size != nullptr && size->array.size() == 2);
    EXPECT_EQ(width, static_cast<std::int32_t>(size->array[0].number));
    EXPECT_EQ(height, static_cast<std::int32_t>(size->array[1].number));
    ++checked;
  }
  EXPECT_GE(checked, 15);
}

}  // namespace
}  // namespace nsc
