#include "reconstruct/model_writer.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale>
#include <string>
#include <vector>

namespace nsc {
namespace {

constexpr char kStringType[] = "RGB Nodes";
constexpr char kSource[] = "Lumatrace/1";

// Takes over a heap text of the writer.
std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return {};
  std::string copy(text);
  std::free(text);
  return copy;
}

std::string custom(const char* name, std::int32_t width, std::int32_t height,
                   const std::vector<std::uint32_t>& cells) {
  return take(xml_model_write_custom(name, width, height, cells.data(),
                                     kStringType, kSource));
}

std::string points2d(const std::vector<ModelPoint2D>& points) {
  return take(xml_model_write_multipoint("P", points.data(), points.size(),
                                         nullptr, 0, kStringType, kSource));
}

std::string points3d(const std::vector<ModelPoint3D>& points) {
  return take(xml_model_write_multipoint("P", nullptr, 0, points.data(),
                                         points.size(), kStringType, kSource));
}

// The value of the attribute `name` in `doc`, or "<missing>".
std::string attribute(const std::string& doc, const std::string& name) {
  const std::string start = "\n    " + name + "=\"";
  const std::size_t from = doc.find(start);
  if (from == std::string::npos) return "<missing>";
  const std::size_t begin = from + start.size();
  const std::size_t end = doc.find("\"\n", begin);
  if (end == std::string::npos) return "<missing>";
  return doc.substr(begin, end - begin);
}

TEST(ModelWriterCustom, WritesTheWholeDocument) {
  const std::string doc = custom("Tree", 3, 2, {1, 0, 2, 3, 4, 0});
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<custommodel\n"
            "    name=\"Tree\"\n"
            "    DisplayAs=\"Custom\"\n"
            "    CustomWidth=\"3\"\n"
            "    CustomHeight=\"2\"\n"
            "    StringType=\"RGB Nodes\"\n"
            "    Transparency=\"0\"\n"
            "    PixelSize=\"2\"\n"
            "    ModelBrightness=\"0\"\n"
            "    Antialias=\"1\"\n"
            "    ScaleX=\"33.333332\"\n"
            "    ScaleY=\"50.000000\"\n"
            "    ScaleZ=\"33.333332\"\n"
            "    StrandNames=\"\"\n"
            "    NodeNames=\"\"\n"
            "    CustomModel=\"1,,2;3,4,\"\n"
            "    SourceVersion=\"Lumatrace/1\"\n"
            "    Controller=\"No Controller\"\n"
            "    StartChannel=\"1\"\n"
            "    >\n"
            "</custommodel>\n");
}

TEST(ModelWriterCustom, DividesTheScalesInSinglePrecision) {
  struct Case {
    std::int32_t width;
    std::int32_t height;
    const char* scaleX;
    const char* scaleY;
  };
  const Case cases[] = {
      {1, 1, "100.000000", "100.000000"}, {3, 2, "33.333332", "50.000000"},
      {7, 12, "14.285714", "8.333333"},   {16, 3, "6.250000", "33.333332"},
      {600, 1, "0.166667", "100.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + " x " + std::to_string(c.height));
    const std::vector<std::uint32_t> cells(
        static_cast<std::size_t>(c.width) * c.height, 0);
    const std::string doc = custom("G", c.width, c.height, cells);
    EXPECT_EQ(attribute(doc, "CustomWidth"), std::to_string(c.width));
    EXPECT_EQ(attribute(doc, "CustomHeight"), std::to_string(c.height));
    EXPECT_EQ(attribute(doc, "ScaleX"), c.scaleX);
    EXPECT_EQ(attribute(doc, "ScaleY"), c.scaleY);
    EXPECT_EQ(attribute(doc, "ScaleZ"), c.scaleX);
  }
}

TEST(ModelWriterCustom, WritesCellsRowByRow) {
  struct Case {
    const char* what;
    std::int32_t width;
    std::int32_t height;
    std::vector<std::uint32_t> cells;
    const char* grid;
  };
  const Case cases[] = {
      {"one cell", 1, 1, {5}, "5"},
      {"one empty cell", 1, 1, {0}, ""},
      {"row without LEDs", 4, 2, {1, 2, 3, 4, 0, 0, 0, 0}, "1,2,3,4;,,,"},
      {"empty first and last cells", 3, 1, {0, 7, 0}, ",7,"},
      {"one column", 1, 3, {9, 0, 10}, "9;;10"},
      {"largest id", 2, 1, {4294967295u, 12}, "4294967295,12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(attribute(custom("G", c.width, c.height, c.cells), "CustomModel"),
              c.grid);
  }
}

TEST(ModelWriterMultipoint, WritesTheWholeDocument) {
  const std::vector<ModelPoint2D> points = {{2, 0.25f, 0.5f}, {1, 0.1f, 0.1f}};
  const std::string doc = take(xml_model_write_multipoint(
      "Tree", points.data(), points.size(), nullptr, 0, kStringType, kSource));
  EXPECT_EQ(doc,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<multipointmodel\n"
            "    name=\"Tree\"\n"
            "    DisplayAs=\"MultiPoint\"\n"
            "    NumPoints=\"2\"\n"
            "    PointData=\"0.100000,0.900000,0.000000,"
            "0.250000,0.500000,0.000000\"\n"
            "    StringType=\"RGB Nodes\"\n"
            "    parm1=\"1\"\n"
            "    parm2=\"2\"\n"
            "    parm3=\"1\"\n"
            "    Transparency=\"0\"\n"
            "    PixelSize=\"2\"\n"
            "    ModelBrightness=\"0\"\n"
            "    Antialias=\"1\"\n"
            "    ScaleX=\"100.000000\"\n"
            "    ScaleY=\"100.000000\"\n"
            "    ScaleZ=\"100.000000\"\n"
            "    StrandNames=\"\"\n"
            "    NodeNames=\"\"\n"
            "    SourceVersion=\"Lumatrace/1\"\n"
            "    Controller=\"No Controller\"\n"
            "    StartChannel=\"1\"\n"
            "    >\n"
            "</multipointmodel>\n");
}

TEST(ModelWriterMultipoint, Sorts2DCopiesByNodeAndFlipsY) {
  const std::vector<ModelPoint2D> points = {
      {3, 0.75f, 0.0f}, {1, 0.125f, 1.0f}, {2, 0.5f, 0.25f}};
  const std::vector<ModelPoint2D> before = points;
  const std::string doc = points2d(points);
  EXPECT_EQ(attribute(doc, "PointData"),
            "0.125000,0.000000,0.000000,"
            "0.500000,0.750000,0.000000,"
            "0.750000,1.000000,0.000000");
  EXPECT_EQ(attribute(doc, "NumPoints"), "3");
  EXPECT_EQ(attribute(doc, "parm2"), "3");
  ASSERT_EQ(points.size(), before.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    EXPECT_EQ(points[i].node, before[i].node);
    EXPECT_EQ(points[i].x, before[i].x);
    EXPECT_EQ(points[i].y, before[i].y);
  }
}

// Numbers follow "%f": exact binary ties round to even, signs and large
// integer parts stay, and y = 1 - y is taken in double.
TEST(ModelWriterMultipoint, FormatsNumbersLikePercentF) {
  struct Case {
    float x;
    float y;
    const char* text;
  };
  const Case cases[] = {
      {1.0f / 128, 0.0f, "0.007812,1.000000,0.000000"},
      {3.0f / 128, 1.0f, "0.023438,0.000000,0.000000"},
      {-0.25f, 1.5f, "-0.250000,-0.500000,0.000000"},
      {1234.5f, 0.1f, "1234.500000,0.900000,0.000000"},
      {0.1f, 0.3f, "0.100000,0.700000,0.000000"},
      {1e-7f, 0.0f, "0.000000,1.000000,0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attribute(points2d({{1, c.x, c.y}}), "PointData"), c.text);
  }
}

TEST(ModelWriterMultipoint, NormalizesThe3DCloud) {
  struct Case {
    const char* what;
    std::vector<ModelPoint3D> points;
    const char* text;
  };
  const Case cases[] = {
      {"single point",
       {{4, 0.3f, -0.7f, 2.0f, 0}},
       "0.000000,0.000000,0.000000"},
      {"points at one position",
       {{2, 1.0f, 1.0f, 1.0f, 1}, {1, 1.0f, 1.0f, 1.0f, 0}},
       "0.000000,0.000000,0.000000,0.000000,0.000000,0.000000"},
      // Spans 2 in x, 1 in -y and 0.5 in z: all divided by 2.
      {"x spans most",
       {{2, 1.0f, -0.5f, 0.5f, 1}, {1, -1.0f, 0.5f, 0.0f, 0}},
       "0.000000,0.000000,0.000000,1.000000,0.500000,0.250000"},
      // y' = -y: the point lowest in y lands at the top.
      {"y spans most",
       {{1, 0.0f, 4.0f, 0.0f, 0}, {2, 1.0f, 0.0f, 2.0f, 0}},
       "0.000000,0.000000,0.000000,0.250000,1.000000,0.500000"},
      {"z spans most",
       {{3, 0.0f, 0.0f, -3.0f, 0}, {1, 0.0f, 0.0f, 1.0f, 0}},
       "0.000000,0.000000,1.000000,0.000000,0.000000,0.000000"},
      // The quotient is an f32: 1/3 is 0.33333334f, 2/3 0.6666667f.
      {"thirds",
       {{1, 0.0f, 0.0f, 0.0f, 0},
        {2, 1.0f, 0.0f, 0.0f, 0},
        {3, 2.0f, 0.0f, 0.0f, 0},
        {4, 3.0f, 0.0f, 0.0f, 0}},
       "0.000000,0.000000,0.000000,0.333333,0.000000,0.000000,"
       "0.666667,0.000000,0.000000,1.000000,0.000000,0.000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string doc = points3d(c.points);
    EXPECT_EQ(attribute(doc, "PointData"), c.text);
    EXPECT_EQ(attribute(doc, "NumPoints"), std::to_string(c.points.size()));
    EXPECT_EQ(attribute(doc, "parm2"), std::to_string(c.points.size()));
  }
}

TEST(ModelWriterMultipoint, ChoosesBetween2DAnd3D) {
  const ModelPoint2D flat[] = {{1, 0.5f, 0.5f}, {2, 0.25f, 0.75f}};
  const ModelPoint3D solid[] = {{1, 0.0f, 0.0f, 0.0f, 0}};
  const std::string flatText =
      "0.500000,0.500000,0.000000,0.250000,0.250000,0.000000";

  const std::string both = take(
      xml_model_write_multipoint("P", flat, 2, solid, 1, kStringType, kSource));
  EXPECT_EQ(attribute(both, "PointData"), "0.000000,0.000000,0.000000");
  EXPECT_EQ(attribute(both, "NumPoints"), "1");

  const std::string noCount3d = take(
      xml_model_write_multipoint("P", flat, 2, solid, 0, kStringType, kSource));
  EXPECT_EQ(attribute(noCount3d, "PointData"), flatText);
  EXPECT_EQ(attribute(noCount3d, "NumPoints"), "2");

  const std::string nullArray3d = take(xml_model_write_multipoint(
      "P", flat, 2, nullptr, 5, kStringType, kSource));
  EXPECT_EQ(attribute(nullArray3d, "PointData"), flatText);

  struct Empty {
    const ModelPoint2D* array;
    std::size_t count;
  };
  for (const Empty& c : {Empty{flat, 0}, Empty{nullptr, 7}}) {
    const std::string none = take(xml_model_write_multipoint(
        "P", c.array, c.count, nullptr, 0, kStringType, kSource));
    EXPECT_EQ(attribute(none, "PointData"), "");
    EXPECT_EQ(attribute(none, "NumPoints"), "0");
    EXPECT_EQ(attribute(none, "parm2"), "0");
  }
}

TEST(ModelWriter, EscapesTextValuesOnly) {
  const char name[] = "A&B \"x\" <y> 'z'\nLine \xC3\x84\x01";
  const char escaped[] =
      "A&amp;B &quot;x&quot; &lt;y&gt; &apos;z&apos;\nLine \xC3\x84\x01";
  const std::vector<std::uint32_t> cells = {1};
  const ModelPoint2D point = {1, 0.5f, 0.5f};
  const std::string docs[] = {
      take(xml_model_write_custom(name, 1, 1, cells.data(), "<RGB>", "v&1")),
      take(xml_model_write_multipoint(name, &point, 1, nullptr, 0, "<RGB>",
                                      "v&1")),
  };
  for (const std::string& doc : docs) {
    EXPECT_EQ(attribute(doc, "name"), escaped);
    EXPECT_EQ(attribute(doc, "StringType"), "&lt;RGB&gt;");
    EXPECT_EQ(attribute(doc, "SourceVersion"), "v&amp;1");
    // The line feed of the name is the only one that is not a line end.
    EXPECT_EQ(doc.find('\r'), std::string::npos);
    EXPECT_EQ(doc.back(), '\n');
  }
}

TEST(ModelWriter, NullTextsCountAsEmpty) {
  const std::uint32_t cell = 3;
  const std::string doc =
      take(xml_model_write_custom(nullptr, 1, 1, &cell, nullptr, nullptr));
  EXPECT_EQ(attribute(doc, "name"), "");
  EXPECT_EQ(attribute(doc, "StringType"), "");
  EXPECT_EQ(attribute(doc, "SourceVersion"), "");
  EXPECT_EQ(attribute(doc, "CustomModel"), "3");
}

// A numpunct that writes decimals with a comma, as German does.
struct CommaNumpunct : std::numpunct<char> {
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// Switches the C++ global locale to CommaNumpunct and the C locale to the
// first comma-decimal locale the system has, and puts both back.
class CommaLocale {
 public:
  CommaLocale()
      : savedCpp_(std::locale::global(
            std::locale(std::locale::classic(), new CommaNumpunct))) {
    const char* current = std::setlocale(LC_ALL, nullptr);
    savedC_ = current != nullptr ? current : "C";
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE",
                             "fr_FR.UTF-8", "de-DE", "German_Germany.1252"}) {
      if (std::setlocale(LC_ALL, name) != nullptr) {
        cName_ = name;
        break;
      }
    }
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, savedC_.c_str());
    std::locale::global(savedCpp_);
  }
  // The C locale chosen, or empty when the system has none.
  const std::string& cName() const { return cName_; }

 private:
  std::locale savedCpp_;
  std::string savedC_;
  std::string cName_;
};

TEST(ModelWriter, WritesFullStopsWhateverTheLocale) {
  const std::vector<std::uint32_t> cells = {1, 0, 2, 3, 4, 0};
  const std::vector<ModelPoint2D> flat = {{1, 0.1f, 0.1f}};
  const std::vector<ModelPoint3D> solid = {{1, 0.0f, 0.0f, 0.0f, 0},
                                           {2, 3.0f, 1.0f, 0.5f, 0}};
  const std::string customC = custom("T", 3, 2, cells);
  const std::string flatC = points2d(flat);
  const std::string solidC = points3d(solid);

  CommaLocale comma;
  if (comma.cName().empty()) {
    std::printf("no comma-decimal C locale installed; C++ locale only\n");
  } else {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "locale " << comma.cName();
  }
  EXPECT_EQ(custom("T", 3, 2, cells), customC);
  EXPECT_EQ(points2d(flat), flatC);
  EXPECT_EQ(points3d(solid), solidC);
  EXPECT_EQ(attribute(customC, "ScaleX"), "33.333332");
  EXPECT_EQ(attribute(solidC, "PointData"),
            "0.000000,0.333333,0.000000,1.000000,0.000000,0.166667");
}

}  // namespace
}  // namespace nsc
