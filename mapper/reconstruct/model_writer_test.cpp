/*
 * Checks the writer's output byte for byte: whole documents for both model kinds, and single
 * attributes through attribute(), which finds the line layout that appendAttribute writes. take()
 * copies each heap result, frees it, and fails the check on null. The escaping check also feeds
 * every document it builds to xmllint in a child process and compares the name that reader
 * returns; that part is skipped when the tool is missing. The locale check formats once in the
 * starting locale, switches both the C and the C++ global locale to comma decimals, and expects
 * identical text.
 */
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

#include "sim/testing/subprocess.h"

namespace nsc {
namespace {

// Fixed texts passed as StringType and SourceVersion by every helper, so the whole-document
// expectations can spell them out.
constexpr char kStringType[] = "RGB Nodes";
constexpr char kSource[] = "Lumatrace/1";

// Takes over a heap text of the writer.
std::string take(char* text) {
  EXPECT_NE(text, nullptr);
  // A null result has already failed the check; returning empty text lets the later comparisons
  // report mismatches instead of crashing.
  if (text == nullptr) return {};
  std::string copy(text);
  std::free(text);
  return copy;
}

// The helpers fill in the remaining arguments. custom passes the vector's data as row-major cells;
// points2d and points3d name the model "P" and pass null with a count of 0 for the other kind.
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
  // Starting the search with a line feed and four spaces matches only a whole name at the start of
  // a line, so "name" cannot hit "StrandNames" or "NodeNames".
  const std::string start = "\n    " + name + "=\"";
  const std::size_t from = doc.find(start);
  if (from == std::string::npos) return "<missing>";
  const std::size_t begin = from + start.size();
  // Escaping leaves no raw quote inside a value, so the first quote followed by a line feed closes
  // the attribute, even when the value itself holds a raw line feed.
  const std::size_t end = doc.find("\"\n", begin);
  if (end == std::string::npos) return "<missing>";
  return doc.substr(begin, end - begin);
}

// Cells {1,0,2,3,4,0} on a 3 by 2 grid give "1,,2;3,4,". 100 / 3 in float prints 33.333332, and
// 100 / 2 prints 50.000000.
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
  // 100 / 600 in float is about 0.16666667, which rounds to 0.166667 at six decimals. The cells
  // are all zero, since only the sizes matter here.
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
  // The cases include a row of only empty cells, written as bare commas, and the largest uint32
  // id, written in full.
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
  // The points arrive out of node order, so node 1 is written first. Its y of 0.1 flips to
  // 0.900000, and the other point's 0.5 stays 0.500000.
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
  // Nodes 3, 1, 2 are written as 1, 2, 3. Afterwards the input is compared field by field with its
  // earlier copy, to show that only the writer's own copy was sorted.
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
  // 1/128 is exactly 0.0078125, a tie at the sixth decimal, and rounds to the even 0.007812. 3/128
  // is 0.0234375 and rounds up to 0.023438. A y of 1.5 gives -0.500000, and 1e-7 shows as
  // 0.000000.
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
  // A single point and coinciding points both fall back to kMinScale, so every coordinate is 0.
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
  // NumPoints and parm2 must each equal the input count.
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

  // With 3D data present, the 2D array is not written, although count2d is 2.
  const std::string both = take(
      xml_model_write_multipoint("P", flat, 2, solid, 1, kStringType, kSource));
  EXPECT_EQ(attribute(both, "PointData"), "0.000000,0.000000,0.000000");
  EXPECT_EQ(attribute(both, "NumPoints"), "1");

  // A 3D count of 0 falls back to the 2D points. (0.25, 0.75) is written as 0.25, 0.25.
  const std::string noCount3d = take(
      xml_model_write_multipoint("P", flat, 2, solid, 0, kStringType, kSource));
  EXPECT_EQ(attribute(noCount3d, "PointData"), flatText);
  EXPECT_EQ(attribute(noCount3d, "NumPoints"), "2");

  // A null 3D pointer also falls back, whatever its count.
  const std::string nullArray3d = take(xml_model_write_multipoint(
      "P", flat, 2, nullptr, 5, kStringType, kSource));
  EXPECT_EQ(attribute(nullArray3d, "PointData"), flatText);

  struct Empty {
    const ModelPoint2D* array;
    std::size_t count;
  };
  // Neither an empty 2D array nor a null one with a count writes any point, and both counts come
  // out 0.
  for (const Empty& c : {Empty{flat, 0}, Empty{nullptr, 7}}) {
    const std::string none = take(xml_model_write_multipoint(
        "P", c.array, c.count, nullptr, 0, kStringType, kSource));
    EXPECT_EQ(attribute(none, "PointData"), "");
    EXPECT_EQ(attribute(none, "NumPoints"), "0");
    EXPECT_EQ(attribute(none, "parm2"), "0");
  }
}

// What a strict XML reader outside this library (libxml2's xmllint) reads
// as the root element's `name` attribute of each document, reading them
// one after the other; empty when the reader is missing, with `why` set.
std::vector<std::string> strictReaderNames(const std::vector<std::string>& docs,
                                           std::string* why) {
  std::vector<std::string> names;
  for (const std::string& doc : docs) {
    platform::ChildOptions options;
    // Errors go to the same output, so a refusal's message shows up in the failure text.
    options.errors = platform::ChildErrors::kToOutput;
    platform::ChildProcess reader;
    std::string error;
    // Each document gets its own reader. The expression prints the name attribute of the root
    // element, whatever that element is called, and "-" makes the reader take the document from
    // its standard input.
    if (!reader.start("xmllint", {"--xpath", "string(/*/@name)", "-"}, options,
                      &error)) {
      ADD_FAILURE() << error;
      return {};
    }
    reader.writeInput(doc);
    // Closing the input ends the document. The loop then reads while the child keeps reporting
    // data, collecting everything into output.
    reader.closeInput();
    std::string output;
    while (reader.read(&output, 1 << 16, 30.0) == platform::ChildRead::kData) {
    }
    int exitCode = -1;
    if (!reader.wait(30.0, &exitCode)) {
      ADD_FAILURE() << "xmllint did not end";
      return {};
    }
    // Exit status 127 is taken as the reader being missing. `why` is set and an empty list is
    // returned, so the caller can skip the read-back.
    if (exitCode == 127) {
      *why = "no xmllint (Debian package libxml2-utils) to read the files";
      return {};
    }
    EXPECT_EQ(exitCode, 0) << "xmllint refused the document:\n"
                           << output << "\n"
                           << doc;
    // xpath prints the string with a line feed after it.
    if (output.ends_with('\n')) output.pop_back();
    // A refused document is recorded as "<refused>", so the list keeps one entry per document and
    // its index lines up with the cases.
    names.push_back(exitCode == 0 ? output : "<refused>");
  }
  return names;
}

// Every text of the document is escaped; what XML allows in no document
// (controls, U+FFFE, U+FFFF, bytes of no well-formed UTF-8) is left out,
// so that every reader takes the file and reads the rest of the name.
TEST(ModelWriter, EscapesTextsAndLeavesOutWhatXmlDoesNotAllow) {
  struct Case {
    const char* what;
    std::string name;
    std::string written;  // the name attribute as the file holds it
    // As an XML reader gives it back, when that is not `written`.
    const char* read = nullptr;
  };
  // Each case gives the raw name and the exact text expected in the file. When it differs, it also
  // gives what a reader reports after resolving entities and turning tab, LF and CR into blanks.
  const Case cases[] = {
      {"markup", "A&B \"x\" <y> 'z'",
       "A&amp;B &quot;x&quot; &lt;y&gt; &apos;z&apos;", "A&B \"x\" <y> 'z'"},
      // A reader turns tab, LF and CR of an attribute into blanks.
      {"tab, line feed, carriage return", "a\tb\nc\rd", "a\tb\nc\rd",
       "a b c d"},
      {"C0 controls",
       "A\x01"
       "B\x08\x0B\x0C\x0E\x1F"
       "C",
       "ABC"},
      {"every C0 control",
       std::string("\x01\x02\x03\x04\x05\x06\x07") +
           "\x0B\x0C\x0E\x0F\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19" +
           "\x1A\x1B\x1C\x1D\x1E\x1F",
       ""},
      // DEL and the C1 controls are XML characters.
      {"DEL and C1",
       "a\x7F"
       "b\xC2\x80\xC2\x9F",
       "a\x7F"
       "b\xC2\x80\xC2\x9F"},
      {"UTF-8 of every length", "B\xC3\xA4ume \xE2\x82\xAC \xF0\x9F\x8E\x84",
       "B\xC3\xA4ume \xE2\x82\xAC \xF0\x9F\x8E\x84"},
      {"the last characters of each range",
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF",
       "\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD\xF4\x8F\xBF\xBF"},
      {"U+FFFE and U+FFFF",
       "a\xEF\xBF\xBE"
       "b\xEF\xBF\xBF"
       "c",
       "abc"},
      {"stray continuation bytes",
       "a\x80"
       "b\xBF"
       "c",
       "abc"},
      {"bytes that start nothing",
       "a\xC0\x80"
       "b\xC1\xBF"
       "c\xF5\x80"
       "d\xFF",
       "abcd"},
      {"cut sequences",
       "a\xC3"
       "b\xE2\x82"
       "c\xF0\x9F\x8E",
       "abc"},
      {"cut at the end", "Tree\xF0\x9F\x8E", "Tree"},
      {"overlong forms",
       "a\xE0\x80\xAF"
       "b\xF0\x80\x80\xAF"
       "c",
       "abc"},
      {"surrogates",
       "a\xED\xA0\x80"
       "b\xED\xBF\xBF"
       "c",
       "abc"},
      {"above U+10FFFF",
       "a\xF4\x90\x80\x80"
       "b",
       "ab"},
      {"a lead byte before markup", "\xC3&\xE2<", "&amp;&lt;", "&<"},
  };
  const std::vector<std::uint32_t> cells = {1};
  const ModelPoint2D point = {1, 0.5f, 0.5f};
  std::vector<std::string> docs;
  std::vector<std::string> reads;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const char* name = c.name.c_str();
    // The other texts take the same rule as the name.
    const std::string other = c.name + "<RGB>";
    // The appended "<RGB>" must come out escaped after the same filtered text, which shows that
    // StringType and SourceVersion pass through xmlEscape too.
    const std::string written = c.written + "&lt;RGB&gt;";
    // Each case builds two documents, the grid first and then the points, so docs and reads grow
    // by two per case.
    for (std::string doc :
         {take(xml_model_write_custom(name, 1, 1, cells.data(), other.c_str(),
                                      other.c_str())),
          take(xml_model_write_multipoint(name, &point, 1, nullptr, 0,
                                          other.c_str(), other.c_str()))}) {
      EXPECT_EQ(attribute(doc, "name"), c.written);
      EXPECT_EQ(attribute(doc, "StringType"), written);
      EXPECT_EQ(attribute(doc, "SourceVersion"), written);
      // The last line of each document must end in a line feed.
      EXPECT_EQ(doc.back(), '\n');
      docs.push_back(std::move(doc));
      reads.push_back(c.read != nullptr ? c.read : c.written);
    }
  }
  std::string why;
  const std::vector<std::string> names = strictReaderNames(docs, &why);
  // The in-file checks above have already run; only the read-back is skipped when the reader is
  // missing.
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(names.size(), docs.size());
  for (std::size_t i = 0; i < docs.size(); ++i) {
    // i / 2 maps back to the case because every case pushed exactly two documents.
    SCOPED_TRACE(cases[i / 2].what);
    EXPECT_EQ(names[i], reads[i]);
  }
}

TEST(ModelWriter, NullTextsCountAsEmpty) {
  const std::uint32_t cell = 3;
  // A null name and null texts give empty attributes, while the grid still writes its single cell.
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
  // std::locale::global returns the previous global locale, which is kept for the destructor to
  // put back.
  CommaLocale()
      : savedCpp_(std::locale::global(
            std::locale(std::locale::classic(), new CommaNumpunct))) {
    // setlocale with null only queries the locale. Its result is copied at once, because a later
    // setlocale call may overwrite what it points at.
    const char* current = std::setlocale(LC_ALL, nullptr);
    savedC_ = current != nullptr ? current : "C";
    // Locale names differ between systems, so the names are tried in turn, and the first one
    // accepted stays set.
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

// Each document is formatted first in the starting locale and then again under comma locales; the
// two texts must be identical.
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
    // The probe shows that the C locale really writes a comma. An equal result then means the
    // writer ignored the locale, not that the switch failed.
    std::snprintf(probe, sizeof probe, "%.1f", 0.5);
    EXPECT_STREQ(probe, "0,5") << "locale " << comma.cName();
  }
  EXPECT_EQ(custom("T", 3, 2, cells), customC);
  EXPECT_EQ(points2d(flat), flatC);
  EXPECT_EQ(points3d(solid), solidC);
  EXPECT_EQ(attribute(customC, "ScaleX"), "33.333332");
  // The second 3D point has a flipped y of -1, which sets minY, and a largest span of 3 in x. So
  // the first point's y is 1 / 3 = 0.333333, and the second point's z is 0.5 / 3 = 0.166667.
  EXPECT_EQ(attribute(solidC, "PointData"),
            "0.000000,0.333333,0.000000,1.000000,0.000000,0.166667");
}

}  // namespace
}  // namespace nsc
