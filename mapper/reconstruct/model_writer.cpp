/*
 * Builds the text of a grid model or a point model as one std::string and hands it back through
 * toMallocString. The two exported functions turn null C strings into empty views, call
 * customDocument or multipointDocument, and turn any thrown exception into a null result. Both
 * documents start with the XML declaration and then add one indented attribute per line, in a
 * fixed order, through appendAttribute; every text the caller supplies passes through xmlEscape
 * first. Numbers go through to_chars, so the locale is never read. Point models sort copies of the
 * points by node and write them as one comma-separated list of triples.
 */
#include "reconstruct/model_writer.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace nsc {
namespace {

constexpr char kXmlDeclaration[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";

// The smallest extent the 3D points are divided by, so that a cloud of one
// position still gives finite numbers.
constexpr float kMinScale = 1e-6f;

// Maps a null pointer to an empty view, so a missing text is written as an empty attribute; a
// non-null pointer must be NUL-terminated.
std::string_view textOf(const char* text) {
  return text != nullptr ? std::string_view(text) : std::string_view();
}

// Appends `value` as "%f" would write it in the "C" locale: to_chars never
// consults the locale, so the separator is a full stop everywhere.
void appendFixed(std::string& out, double value) {
  // Wide enough for the largest double with six decimals.
  char buffer[400];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                    std::chars_format::fixed, 6);
  // to_chars fails only with value_too_large. The largest double has 309 integer digits, and with
  // sign, point and six decimals that is 317 bytes, which fits in 400.
  assert(result.ec == std::errc());
  out.append(buffer, result.ptr);
}

template <typename Integer>
void appendInteger(std::string& out, Integer value) {
  // Twenty-four bytes hold the longest 64-bit integer: 20 digits unsigned, or a sign and 19 digits
  // signed.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  assert(result.ec == std::errc());
  out.append(buffer, result.ptr);
}

// Walks the text one UTF-8 sequence at a time. utf8SequenceLength gives the byte count and the
// code point, and a length of 0 marks a byte that starts no well-formed sequence. Only single-byte
// characters can be markup, so only they reach the switch.
std::string xmlEscape(std::string_view text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t codePoint = 0;
    const std::size_t length = utf8SequenceLength(text.substr(i), &codePoint);
    if (length == 0 || !isXmlChar(codePoint)) {
      // A reader refuses the whole file for one such byte or character, so
      // it is left out rather than copied; the rest of the text is kept.
      i += length == 0 ? 1 : length;
      continue;
    }
    if (length > 1) {
      escaped.append(text.substr(i, length));
      i += length;
      continue;
    }
    // Here length is 1, so c is an ASCII character; "A&B" becomes 'A', "&amp;", 'B'.
    const char c = text[i++];
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      case '"':
        escaped += "&quot;";
        break;
      case '\'':
        escaped += "&apos;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// Writes four spaces, the name, ="value" and a line feed. The value goes in unchanged, so any text
// that may hold markup must be escaped by the caller.
void appendAttribute(std::string& doc, std::string_view name,
                     std::string_view value) {
  doc += "    ";
  doc += name;
  doc += "=\"";
  doc += value;
  doc += "\"\n";
}

// Both document kinds end their attribute list with these two lines, in this order.
std::string controllerAttributes() {
  std::string lines;
  appendAttribute(lines, "Controller", "No Controller");
  appendAttribute(lines, "StartChannel", "1");
  return lines;
}

// Rows are joined by ';' and cells by ','; an id of 0 writes nothing. Width 3, height 2 and cells
// {1,0,2,3,4,0} give "1,,2;3,4,". A size below 1 returns before cells is touched, so cells may
// then be null.
std::string customModelGrid(std::int32_t width, std::int32_t height,
                            const std::uint32_t* cells) {
  std::string grid;
  if (width < 1 || height < 1) return grid;
  assert(cells != nullptr);
  // Both sizes are positive here, so the casts keep their values and r * columns + c is the
  // row-major index.
  const std::size_t columns = static_cast<std::size_t>(width);
  const std::size_t rows = static_cast<std::size_t>(height);
  for (std::size_t r = 0; r < rows; ++r) {
    if (r > 0) grid += ';';
    for (std::size_t c = 0; c < columns; ++c) {
      if (c > 0) grid += ',';
      const std::uint32_t id = cells[r * columns + c];
      if (id != 0) appendInteger(grid, id);
    }
  }
  return grid;
}

template <typename Point>
void sortByNode(std::vector<Point>& points) {
  // stable_sort keeps points that share a node in the order the caller gave them.
  std::stable_sort(
      points.begin(), points.end(),
      [](const Point& a, const Point& b) { return a.node < b.node; });
}

// Appends one point's three numbers, preceded by a comma unless it is the
// first point of the text.
void appendTriple(std::string& text, double x, double y, double z) {
  if (!text.empty()) text += ',';
  appendFixed(text, x);
  text += ',';
  appendFixed(text, y);
  text += ',';
  appendFixed(text, z);
}

std::string pointData2D(std::vector<ModelPoint2D> points) {
  // The points arrive by value, so the sort reorders a copy and the caller's array stays as it
  // was. A point at y 0.1 is written with 0.900000.
  sortByNode(points);
  std::string text;
  for (const ModelPoint2D& p : points) {
    // The model's y grows upwards, the image's downwards.
    appendTriple(text, static_cast<double>(p.x), 1.0 - static_cast<double>(p.y),
                 0.0);
  }
  return text;
}

// The arithmetic stays in single precision on purpose: the numbers written
// are those of f32 quotients.
std::string pointData3D(std::vector<ModelPoint3D> points) {
  sortByNode(points);
  std::string text;
  // An empty cloud returns here, before points[0] is read.
  if (points.empty()) return text;
  // The flip comes before the bounds, so minY is taken of the flipped values; the point with the
  // largest original y ends at 0.
  for (ModelPoint3D& p : points) p.y = -p.y;

  float minX = points[0].x, maxX = points[0].x;
  float minY = points[0].y, maxY = points[0].y;
  float minZ = points[0].z, maxZ = points[0].z;
  for (const ModelPoint3D& p : points) {
    minX = std::min(minX, p.x);
    maxX = std::max(maxX, p.x);
    minY = std::min(minY, p.y);
    maxY = std::max(maxY, p.y);
    minZ = std::min(minZ, p.z);
    maxZ = std::max(maxZ, p.z);
  }
  // One span divides all three axes, so the proportions stay and the widest axis runs from 0 to 1.
  // Spans of 2, 1 and 0.5 give a scale of 2. kMinScale wins only when all points share one
  // position, and then every coordinate is 0 / 1e-6 = 0.
  const float scale =
      std::max({maxX - minX, maxY - minY, maxZ - minZ, kMinScale});

  for (const ModelPoint3D& p : points) {
    // Each quotient stays a float until appendTriple widens it, so 1 / 3 is written as 0.333333.
    const float x = (p.x - minX) / scale;
    const float y = (p.y - minY) / scale;
    const float z = (p.z - minZ) / scale;
    appendTriple(text, x, y, z);
  }
  return text;
}

// 100 / size, divided in single precision and then widened, so that 3
// gives 33.333332 as the sequencer's own files do.
double scaleFor(std::int32_t size) {
  return static_cast<double>(100.0f / static_cast<float>(size));
}

// Writes the grid model's attributes in their fixed order. `number` is reused for width and then
// height, hence the clear between them. ScaleZ repeats the width's scale.
std::string customDocument(std::string_view name, std::int32_t width,
                           std::int32_t height, const std::uint32_t* cells,
                           std::string_view stringType,
                           std::string_view sourceVersion) {
  std::string number;
  std::string doc = kXmlDeclaration;
  doc += "<custommodel\n";
  appendAttribute(doc, "name", xmlEscape(name));
  appendAttribute(doc, "DisplayAs", "Custom");
  appendInteger(number, width);
  appendAttribute(doc, "CustomWidth", number);
  number.clear();
  appendInteger(number, height);
  appendAttribute(doc, "CustomHeight", number);
  appendAttribute(doc, "StringType", xmlEscape(stringType));
  appendAttribute(doc, "Transparency", "0");
  appendAttribute(doc, "PixelSize", "2");
  appendAttribute(doc, "ModelBrightness", "0");
  appendAttribute(doc, "Antialias", "1");
  std::string scaleX;
  appendFixed(scaleX, scaleFor(width));
  std::string scaleY;
  appendFixed(scaleY, scaleFor(height));
  appendAttribute(doc, "ScaleX", scaleX);
  appendAttribute(doc, "ScaleY", scaleY);
  appendAttribute(doc, "ScaleZ", scaleX);
  appendAttribute(doc, "StrandNames", "");
  appendAttribute(doc, "NodeNames", "");
  // The grid text holds only digits, ',' and ';', so escaping leaves it unchanged.
  appendAttribute(doc, "CustomModel",
                  xmlEscape(customModelGrid(width, height, cells)));
  appendAttribute(doc, "SourceVersion", xmlEscape(sourceVersion));
  doc += controllerAttributes();
  doc += "    >\n";
  doc += "</custommodel>\n";
  return doc;
}

// Takes the 3D cloud when its pointer is non-null and its count non-zero, otherwise the 2D points
// when their pointer is non-null, otherwise nothing. count follows the branch taken, so NumPoints
// and parm2 match the triples written. With both pointers null the point data is empty and both
// counts are 0.
std::string multipointDocument(std::string_view name,
                               const ModelPoint2D* points2d,
                               std::size_t count2d,
                               const ModelPoint3D* points3d,
                               std::size_t count3d, std::string_view stringType,
                               std::string_view sourceVersion) {
  std::string pointData;
  std::size_t count = 0;
  if (points3d != nullptr && count3d != 0) {
    // The braces select vector's iterator-range constructor, which copies the caller's range.
    pointData = pointData3D({points3d, points3d + count3d});
    count = count3d;
  } else if (points2d != nullptr) {
    pointData = pointData2D({points2d, points2d + count2d});
    count = count2d;
  }
  std::string countText;
  appendInteger(countText, count);

  std::string hundred;
  // Formats to "100.000000", the value used for all three scales.
  appendFixed(hundred, 100.0);
  std::string doc = kXmlDeclaration;
  doc += "<multipointmodel\n";
  appendAttribute(doc, "name", xmlEscape(name));
  appendAttribute(doc, "DisplayAs", "MultiPoint");
  appendAttribute(doc, "NumPoints", countText);
  appendAttribute(doc, "PointData", xmlEscape(pointData));
  appendAttribute(doc, "StringType", xmlEscape(stringType));
  appendAttribute(doc, "parm1", "1");
  appendAttribute(doc, "parm2", countText);
  appendAttribute(doc, "parm3", "1");
  appendAttribute(doc, "Transparency", "0");
  appendAttribute(doc, "PixelSize", "2");
  appendAttribute(doc, "ModelBrightness", "0");
  appendAttribute(doc, "Antialias", "1");
  appendAttribute(doc, "ScaleX", hundred);
  appendAttribute(doc, "ScaleY", hundred);
  appendAttribute(doc, "ScaleZ", hundred);
  appendAttribute(doc, "StrandNames", "");
  appendAttribute(doc, "NodeNames", "");
  appendAttribute(doc, "SourceVersion", xmlEscape(sourceVersion));
  doc += controllerAttributes();
  doc += "    >\n";
  doc += "</multipointmodel>\n";
  return doc;
}

}  // namespace

char* xml_model_write_custom(const char* name, std::int32_t width,
                             std::int32_t height, const std::uint32_t* cells,
                             const char* stringType,
                             const char* sourceVersion) noexcept {
  // The three texts are only read during this call; the returned block belongs to the caller.
  try {
    return toMallocString(customDocument(textOf(name), width, height, cells,
                                         textOf(stringType),
                                         textOf(sourceVersion)));
  } catch (const std::exception&) {
    // Memory ran out (bad_alloc, or length_error for a count beyond any
    // vector); nothing else in the assembly throws.
    return nullptr;
  }
}

char* xml_model_write_multipoint(const char* name, const ModelPoint2D* points2d,
                                 std::size_t count2d,
                                 const ModelPoint3D* points3d,
                                 std::size_t count3d, const char* stringType,
                                 const char* sourceVersion) noexcept {
  // The 2D and 3D arrays are copied before sorting, so neither is written to.
  try {
    return toMallocString(
        multipointDocument(textOf(name), points2d, count2d, points3d, count3d,
                           textOf(stringType), textOf(sourceVersion)));
  } catch (const std::exception&) {
    // Memory ran out (bad_alloc, or length_error for a count beyond any
    // vector); nothing else in the assembly throws.
    return nullptr;
  }
}

}  // namespace nsc
