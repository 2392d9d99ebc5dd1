/*
 * Tests the controller client in two halves: the pure functions (controller summary,
 * output-configuration validity, scan rewrite) run on literal JSON texts, and the network calls
 * run over loopback sockets against a simulated controller (RigController) or a ScriptedController
 * that answers from a fixed script. take and parsed turn the client's heap texts and JSON answers
 * into values that gtest can compare. Each network case starts its own rig, may add faults, then
 * checks the call's status and result together with the requests the rig recorded and the state it
 * kept. A rig's state and faults last across calls, so calls made later in a test see what earlier
 * calls changed.
 */
#include "link/controller.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/net.h"
#include "sim/rig/loopback.h"
#include "sim/rig/rig_controller.h"
#include "sim/rig/scripted_controller.h"
#include "sim/rig/tcp_server.h"

namespace nsc {
namespace {

using sim::RigController;
using sim::RigControllerState;
using sim::RigFault;
using sim::RigFaultAction;
using sim::RigPort;

// Takes over a heap text of the client: its contents, or nullopt for null.
std::optional<std::string> take(char* text) {
  // A null text maps to nullopt, so EXPECT_EQ against std::nullopt checks that a call failed. The
  // text is copied before free() releases the client's allocation.
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  std::free(text);
  return copy;
}

// On a parse failure this records a test failure with the offending text and still returns the
// default JsonValue, so the caller's later expectations fail too instead of crashing.
JsonValue parsed(const std::string& text) {
  JsonValue value;
  EXPECT_TRUE(parseJson(text, value)) << text;
  return value;
}

// ---------------------------------------------------------------------------
// The controller summary.

constexpr char kSummaryHead[] =
    "{\"platform\":\"P\",\"version\":\"V\",\"hostName\":\"\",\"mode\":\"\","
    "\"variant\":\"\",\"usesBBB\":false";

// Both texts go through parsed, so a malformed fixture shows up as a failure here. The endpoint
// defaults to co-pixelStrings and `ok` may stay null, as buildControllerSummary allows.
std::string summaryOf(const std::string& systemInfo,
                      const std::string& outputConfig,
                      std::string_view endpoint = kCtrlPixelStringsPath,
                      bool* ok = nullptr) {
  return buildControllerSummary(parsed(systemInfo), parsed(outputConfig),
                                endpoint, ok);
}

// Platform "P" holds no "beagle", so usesBBB is false, and with no capeInfo no "cape" member is
// written. The expected text pins member order and compact spacing byte for byte.
TEST(ControllerSummaryTest, MinimalControllerByteForByte) {
  bool ok = false;
  const std::string summary =
      summaryOf(R"({"Platform":"P","Version":"V"})",
                R"({"channelOutputs":[{"type":"T","subType":"S","outputCount":1,
          "outputs":[{"portNumber":0,"virtualStrings":[{"pixelCount":50,
          "startChannel":0,"colorOrder":"RGB","brightness":50}]}]}]})",
                kCtrlPixelStringsPath, &ok);
  EXPECT_TRUE(ok);
  EXPECT_EQ(summary,
            "{\"platform\":\"P\",\"version\":\"V\",\"hostName\":\"\","
            "\"mode\":\"\",\"variant\":\"\",\"usesBBB\":false,"
            "\"outputType\":\"T\",\"subType\":\"S\",\"outputCount\":1,"
            "\"endpoint\":\"/api/channel/output/co-pixelStrings\","
            "\"ports\":[{\"portNumber\":0,\"pixelCount\":50,"
            "\"startChannel\":0,\"colorOrder\":\"RGB\",\"brightness\":50,"
            "\"nullNodes\":0}]}");
}

// An output configuration of JSON null leaves the output members at their defaults (empty type and
// subtype, count 0, no ports). The endpoint is still written as passed. The unlisted capeInfo
// member "extra" is dropped, and the order of the input keys does not change the order of the
// output members.
TEST(ControllerSummaryTest, CapeAndIdentityMembers) {
  const std::string summary = summaryOf(
      R"({"Variant":"v2","Mode":"bridge","HostName":"stage","Version":"7",
          "Platform":"Orvel","capeInfo":{"version":"1.2","name":"PB16",
          "id":"pb16","extra":3}})",
      "null", kCtrlBbbStringsPath);
  EXPECT_EQ(summary,
            "{\"platform\":\"Orvel\",\"version\":\"7\",\"hostName\":\"stage\","
            "\"mode\":\"bridge\",\"variant\":\"v2\",\"usesBBB\":false,"
            "\"cape\":{\"id\":\"pb16\",\"name\":\"PB16\",\"version\":\"1.2\"},"
            "\"outputType\":\"\",\"subType\":\"\",\"outputCount\":0,"
            "\"endpoint\":\"/api/channel/output/co-bbbStrings\","
            "\"ports\":[]}");
}

// Identity members that are not texts (a number, null, an array) are written as empty texts. A
// capeInfo object still writes all three cape members, with its numeric id as "".
TEST(ControllerSummaryTest, IdentityMembersOfAnotherKindAreEmpty) {
  const std::string summary = summaryOf(
      R"({"Platform":"P","Version":"V","HostName":5,"Mode":null,
          "Variant":["x"],"capeInfo":{"id":7}})",
      "{}");
  EXPECT_EQ(summary, std::string(kSummaryHead) +
                         ",\"cape\":{\"id\":\"\",\"name\":\"\",\"version\":"
                         "\"\"},\"outputType\":\"\",\"subType\":\"\","
                         "\"outputCount\":0,\"endpoint\":\"/api/channel/output/"
                         "co-pixelStrings\",\"ports\":[]}");
  // A capeInfo that is not an object writes no cape member.
  EXPECT_EQ(summaryOf(R"({"Platform":"P","Version":"V","capeInfo":"c"})", "{}")
                .find("cape"),
            std::string::npos);
}

// Each case fails in its own way: the top level is not an object, or Platform or Version is
// missing, empty, or not a text (1 and 7.2 do not count).
TEST(ControllerSummaryTest, UnusableSystemInformation) {
  const char* const cases[] = {
      R"([{"Platform":"P","Version":"V"}])",
      R"("P")",
      R"({"Version":"V"})",
      R"({"Platform":"","Version":"V"})",
      R"({"Platform":"P"})",
      R"({"Platform":"P","Version":""})",
      R"({"Platform":1,"Version":"V"})",
      R"({"Platform":"P","Version":7.2})",
  };
  for (const char* info : cases) {
    // `ok` starts true, so the EXPECT_FALSE below proves the call writes false rather than leaving
    // it alone.
    bool ok = true;
    EXPECT_EQ(summaryOf(info, "{}", kCtrlPixelStringsPath, &ok), "") << info;
    EXPECT_FALSE(ok) << info;
  }
}

// "beagle" is matched as a case-insensitive substring: "pocketbEaGlE" matches, while "beagl" is
// one letter short and "b e a g l e" is broken by spaces.
TEST(ControllerSummaryTest, BeaglePlatformInAnyCase) {
  const struct {
    const char* platform;
    bool beagle;
  } cases[] = {
      {"BeagleBone Black", true}, {"BEAGLE", true}, {"pocketbEaGlE", true},
      {"Orvel-P16", false},       {"beagl", false}, {"b e a g l e", false},
  };
  for (const auto& c : cases) {
    const std::string info =
        std::string("{\"Platform\":\"") + c.platform + "\",\"Version\":\"1\"}";
    // The summary is parsed back so that usesBBB can be checked as a real JSON boolean, not the
    // number 1 or 0.
    const JsonValue summary = parsed(summaryOf(info, "{}"));
    const JsonValue* usesBBB = jsonFind(summary, "usesBBB");
    ASSERT_NE(usesBBB, nullptr) << c.platform;
    EXPECT_EQ(usesBBB->kind, kBool);
    EXPECT_EQ(usesBBB->boolean, c.beagle) << c.platform;
  }
}

// The summary's tail after the identity members, for the given output
// configuration.
TEST(ControllerSummaryTest, OutputsAndTheirDefaults) {
  // Traces of the numeric case: outputCount 2.9 becomes 2 and pixelCount -3.9 becomes -3
  // (truncated toward zero); portNumber true reads as 1 and brightness false as 0; the text "12"
  // and colour order 7 fall back to 0 and "RGB"; 1e20 is clamped to 2147483647 and -7e30 to
  // -2147483648. Only the first channel output and each output's first virtual string are read.
  const struct {
    const char* name;
    const char* config;
    const char* tail;
  } cases[] = {
      {"no channel outputs", R"({"status":"OK"})",
       R"("outputType":"","subType":"","outputCount":0,"ports":[])"},
      {"empty channel outputs", R"({"channelOutputs":[]})",
       R"("outputType":"","subType":"","outputCount":0,"ports":[])"},
      {"first channel output not an object",
       R"({"channelOutputs":[7,{"type":"T"}]})",
       R"("outputType":"","subType":"","outputCount":0,"ports":[])"},
      {"outputs not an array",
       R"({"channelOutputs":[{"type":"T","subType":"S","outputCount":2,
           "outputs":{"portNumber":1}}]})",
       R"("outputType":"T","subType":"S","outputCount":2,"ports":[])"},
      {"outputs that are not objects",
       R"({"channelOutputs":[{"outputs":[5,"x",null]}]})",
       R"("outputType":"","subType":"","outputCount":0,"ports":[)"
       R"({"portNumber":-1,"pixelCount":0,"startChannel":0,)"
       R"("colorOrder":"RGB","brightness":100,"nullNodes":0},)"
       R"({"portNumber":-1,"pixelCount":0,"startChannel":0,)"
       R"("colorOrder":"RGB","brightness":100,"nullNodes":0},)"
       R"({"portNumber":-1,"pixelCount":0,"startChannel":0,)"
       R"("colorOrder":"RGB","brightness":100,"nullNodes":0}])"},
      {"string without colour order and brightness",
       R"({"channelOutputs":[{"outputs":[{"portNumber":4,
           "virtualStrings":[{"pixelCount":10,"startChannel":30,
           "nullNodes":1}]}]}]})",
       R"("outputType":"","subType":"","outputCount":0,"ports":[)"
       R"({"portNumber":4,"pixelCount":10,"startChannel":30,)"
       R"("colorOrder":"RGB","brightness":100,"nullNodes":1}])"},
      {"no strings, empty strings, first string not an object",
       R"({"channelOutputs":[{"outputs":[{"portNumber":1},
           {"portNumber":2,"virtualStrings":[]},
           {"portNumber":3,"virtualStrings":[1,{"pixelCount":9}]}]}]})",
       R"("outputType":"","subType":"","outputCount":0,"ports":[)"
       R"({"portNumber":1,"pixelCount":0,"startChannel":0,)"
       R"("colorOrder":"RGB","brightness":100,"nullNodes":0},)"
       R"({"portNumber":2,"pixelCount":0,"startChannel":0,)"
       R"("colorOrder":"RGB","brightness":100,"nullNodes":0},)"
       R"({"portNumber":3,"pixelCount":0,"startChannel":0,)"
       R"("colorOrder":"RGB","brightness":100,"nullNodes":0}])"},
      {"numbers truncated, booleans, other kinds, out of range",
       R"({"channelOutputs":[{"type":"T","outputCount":2.9,"outputs":[
           {"portNumber":true,"virtualStrings":[{"pixelCount":-3.9,
           "startChannel":"12","colorOrder":7,"brightness":false,
           "nullNodes":1e20}]},{"portNumber":-7e30}]}]})",
       R"("outputType":"T","subType":"","outputCount":2,"ports":[)"
       R"({"portNumber":1,"pixelCount":-3,"startChannel":0,)"
       R"("colorOrder":"RGB","brightness":0,"nullNodes":2147483647},)"
       R"({"portNumber":-2147483648,"pixelCount":0,"startChannel":0,)"
       R"("colorOrder":"RGB","brightness":100,"nullNodes":0}])"},
      {"only the first string and first channel output count",
       R"({"channelOutputs":[{"type":"A","outputs":[{"portNumber":0,
           "virtualStrings":[{"colorOrder":"GRB"},{"colorOrder":"BGR"}]}]},
           {"type":"B","outputs":[{"portNumber":9}]}]})",
       R"("outputType":"A","subType":"","outputCount":0,"ports":[)"
       R"({"portNumber":0,"pixelCount":0,"startChannel":0,)"
       R"("colorOrder":"GRB","brightness":100,"nullNodes":0}])"},
  };
  for (const auto& c : cases) {
    std::string tail = c.tail;
    // The tails leave out the endpoint, which is inserted just before ",\"ports\"" so that the
    // expected order stays outputCount, endpoint, ports. Every tail contains "ports", so find
    // never returns npos here.
    tail.insert(tail.find(",\"ports\""),
                ",\"endpoint\":\"/api/channel/output/co-pixelStrings\"");
    EXPECT_EQ(summaryOf(R"({"Platform":"P","Version":"V"})", c.config),
              std::string(kSummaryHead) + "," + tail + "}")
        << c.name;
  }
}

TEST(ControllerSummaryTest, QuotedTextsReadBack) {
  // The host name carries a tab, quotes, a backslash, CR, LF and byte 0x01. The system information
  // is built with setJsonString, so these bytes reach the summary unescaped, and the parsed
  // summary must give back the same text.
  const std::string hostName = "tab\there \"q\" back\\slash\r\n\x01";
  JsonValue info;
  info.kind = kObject;
  setJsonString(info, "Platform", "P");
  setJsonString(info, "Version", "V");
  setJsonString(info, "HostName", hostName);
  bool ok = false;
  const JsonValue summary = parsed(
      buildControllerSummary(info, JsonValue(), kCtrlPixelStringsPath, &ok));
  EXPECT_TRUE(ok);
  EXPECT_EQ(jsonString(summary, "hostName", "?"), hostName);
}

TEST(ControllerSummaryTest, ControlBytesAreEscaped) {
  JsonValue info;
  info.kind = kObject;
  setJsonString(info, "Platform", "P");
  setJsonString(info, "Version", "V");
  setJsonString(info, "HostName", "a\x01\x1f\x7f/b");
  const std::string summary =
      buildControllerSummary(info, JsonValue(), kCtrlPixelStringsPath, nullptr);
  EXPECT_NE(summary.find("\"hostName\":\"a\\u0001\\u001f\x7f/b\""),
            std::string::npos)
      << summary;
  // The cast to unsigned char keeps the check right where char is signed. A byte below 0x20 here
  // would mean a raw control byte leaked into the summary.
  for (const char c : summary) {
    EXPECT_GE(static_cast<unsigned char>(c), 0x20);
  }
}

// Only a "status" text beginning with upper-case "ERROR" makes a document invalid; "error",
// "Error: x", "ERRO" and the number 7 do not. "channelOutputs" must be a non-empty array, but its
// elements may be of any kind ([1] passes), and a top-level array or null is rejected.
TEST(ControllerOutputConfigTest, Validity) {
  const struct {
    const char* document;
    bool valid;
  } cases[] = {
      {R"({"channelOutputs":[{}]})", true},
      {R"({"status":"OK","channelOutputs":[1]})", true},
      {R"({"status":"error","channelOutputs":[{}]})", true},
      {R"({"status":"Error: x","channelOutputs":[{}]})", true},
      {R"({"status":"ERRO","channelOutputs":[{}]})", true},
      {R"({"status":7,"channelOutputs":[{}]})", true},
      {R"({"status":"ERROR","channelOutputs":[{}]})", false},
      {R"({"status":"ERROR: busy","channelOutputs":[{}]})", false},
      {R"({"channelOutputs":[]})", false},
      {R"({"channelOutputs":{"0":{}}})", false},
      {R"({"outputs":[{}]})", false},
      {R"([{"channelOutputs":[{}]}])", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidOutputConfig(parsed(c.document)), c.valid) << c.document;
  }
}

TEST(ControllerTextTest, UniverseBody) {
  // The length is checked by itself, so a change to the body's text that also changes its size is
  // caught even if the text below were updated to match.
  EXPECT_EQ(std::strlen(kCtrlUniverseInputBody), 117u);
  EXPECT_STREQ(kCtrlUniverseInputBody,
               R"({"channelInputs":[{"type":"universes","enabled":1,)"
               R"("timeout":1000,"startChannel":1,"channelCount":-1,)"
               R"("universes":[]}]})");
}

// ---------------------------------------------------------------------------
// The scan rewrite of an output configuration.

std::optional<std::string> rewrite(const char* config,
                                   const std::vector<PortScanSpec>& specs) {
  // The vector's size gives the record count, so an empty vector passes count 0 and the client
  // reads no records.
  return take(ctrl_build_scan_config(config, specs.data(),
                                     static_cast<int32_t>(specs.size())));
}

// The string written for record {3, 151, 20, 3, 0} when the old first string has no colour order
// and a brightness of 100 or none (both give 40). Keys come out sorted, the listed members are
// reset (description "", endNulls 0, groupCount 1, reverse 0, zigZag 0), and gamma is the text
// "1.0".
constexpr char kScanStringOf20At151[] =
    R"({"brightness":40,"colorOrder":"RGB","description":"","endNulls":0,)"
    R"("gamma":"1.0","groupCount":1,"nullNodes":0,"pixelCount":20,)"
    R"("reverse":0,"startChannel":151,"zigZag":0})";

// The old brightness of 100 is limited to 40, and the record's start channel 151 and 20 pixels
// replace the string; the output's other members stay.
TEST(ControllerScanConfigTest, MatchedPortByteForByte) {
  EXPECT_EQ(rewrite(R"({"channelOutputs":[{"outputs":[{"portNumber":3,
                       "virtualStrings":[{"brightness":100}]}]}]})",
                    {{3, 151, 20, 3, 0}}),
            std::string(R"({"channelOutputs":[{"outputs":[{"portNumber":3,)") +
                R"("virtualStrings":[)" + kScanStringOf20At151 + "]}]}]}");
}

// Traces: 0 and -5 rise to 1, 25.9 truncates to 25, true reads as 1 and false as 0 then rises to
// 1, the text "30" counts as absent (40), and ±1e300 clamp to 40 and 1.
TEST(ControllerScanConfigTest, BrightnessLimitedTo1To40) {
  const struct {
    const char* oldString;
    int brightness;
  } cases[] = {
      {R"({"brightness":100})", 40},   {R"({"brightness":0})", 1},
      {R"({"brightness":25})", 25},    {R"({})", 40},
      {R"({"brightness":-5})", 1},     {R"({"brightness":25.9})", 25},
      {R"({"brightness":true})", 1},   {R"({"brightness":false})", 1},
      {R"({"brightness":"30"})", 40},  {R"({"brightness":1e300})", 40},
      {R"({"brightness":-1e300})", 1},
  };
  for (const auto& c : cases) {
    const std::string config =
        std::string(R"({"channelOutputs":[{"outputs":[{"portNumber":0,)") +
        R"("virtualStrings":[)" + c.oldString + "]}]}]}";
    const auto result = rewrite(config.c_str(), {{0, 1, 5, 3, 0}});
    ASSERT_TRUE(result) << c.oldString;
    const JsonValue doc = parsed(*result);
    // at() throws when a member is missing, which fails the test instead of reading past a wrong
    // document shape.
    const JsonValue& string = doc.object.at("channelOutputs")
                                  .array[0]
                                  .object.at("outputs")
                                  .array[0]
                                  .object.at("virtualStrings")
                                  .array[0];
    EXPECT_EQ(jsonInt(string, "brightness", -99), c.brightness) << c.oldString;
  }
}

TEST(ControllerScanConfigTest, NewStringReplacesListedMembersAndKeepsOthers) {
  const auto result = rewrite(
      R"({"channelOutputs":[{"outputs":[{"portNumber":7,"protocol":"ws2811",
          "virtualStrings":[{"brightness":30,"colorOrder":"GRB","gamma":2.2,
          "pixelCount":300,"startChannel":901,"reverse":1,"zigZag":5,
          "description":"porch","endNulls":2,"groupCount":3,"nullNodes":9,
          "custom":{"a":1},"label":"left"},{"pixelCount":1},
          {"pixelCount":2}]}]}]})",
      {{7, 1001, 60, 4, 2}});
  EXPECT_EQ(result,
            R"({"channelOutputs":[{"outputs":[{"portNumber":7,)"
            R"("protocol":"ws2811","virtualStrings":[{"brightness":30,)"
            R"("colorOrder":"RGBW","custom":{"a":1},"description":"",)"
            R"("endNulls":0,"gamma":"1.0","groupCount":1,"label":"left",)"
            R"("nullNodes":2,"pixelCount":60,"reverse":0,)"
            R"("startChannel":1001,"zigZag":0}]}]}]})");
}

// A scanned string keeps its emitters' order, so that every port shows the
// scan's red, green and blue as those colours; an order that does not fit
// the channels per pixel falls back to RGB or RGBW.
TEST(ControllerScanConfigTest, ScannedStringKeepsItsColourOrder) {
  // Letters are matched without regard to case ("bgr" is kept). A repeated letter (RRG), a foreign
  // letter (RGX), a missing W with 4 channels (RGBR), a W with 3 channels (GRBW) or a non-text
  // order all fall back to RGB or RGBW by channel count.
  const struct {
    const char* oldString;
    std::uint32_t channelsPerPixel;
    const char* order;
  } cases[] = {
      {R"({"colorOrder":"BRG"})", 3, "BRG"},
      {R"({"colorOrder":"GRB"})", 3, "GRB"},
      {R"({"colorOrder":"bgr"})", 3, "bgr"},
      {R"({"colorOrder":"GRBW"})", 4, "GRBW"},
      {R"({"colorOrder":"WRGB"})", 4, "WRGB"},
      {R"({"colorOrder":"GRB"})", 4, "RGBW"},
      {R"({"colorOrder":"GRBW"})", 3, "RGB"},
      {R"({"colorOrder":"RRG"})", 3, "RGB"},
      {R"({"colorOrder":"RGX"})", 3, "RGB"},
      {R"({"colorOrder":"RGBR"})", 4, "RGBW"},
      {R"({"colorOrder":7})", 3, "RGB"},
      {R"({})", 3, "RGB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.oldString);
    const std::string config =
        std::string(R"({"channelOutputs":[{"outputs":[{"portNumber":0,)") +
        R"("virtualStrings":[)" + c.oldString + "]}]}]}";
    const auto result =
        rewrite(config.c_str(), {{0, 1, 5, c.channelsPerPixel, 0}});
    ASSERT_TRUE(result);
    const JsonValue doc = parsed(*result);
    const JsonValue& string = doc.object.at("channelOutputs")
                                  .array[0]
                                  .object.at("outputs")
                                  .array[0]
                                  .object.at("virtualStrings")
                                  .array[0];
    EXPECT_EQ(jsonString(string, "colorOrder", "?"), c.order);
  }
}

// Only outputs of the first channel output can change; the second channel output's port 3 stays as
// it is. Non-object outputs and outputs without a port number are carried over, and top-level keys
// come out sorted ("a", "channelOutputs", "z").
TEST(ControllerScanConfigTest, OnlyMatchedOutputsChange) {
  const char* const config =
      R"({"z":1,"channelOutputs":[{"type":"T","outputs":[
          {"portNumber":1,"virtualStrings":[{"pixelCount":5}]},
          "not an output",
          {"portNumber":3,"virtualStrings":[{"brightness":100}]},
          {"virtualStrings":[{"pixelCount":8}]},
          {"portNumber":2,"virtualStrings":[{"pixelCount":6}]}]},
          {"outputs":[{"portNumber":3}]}],"a":[true,null]})";
  // Records for ports 3 (twice: the first wins), 9 (no such output) and
  // 4294967295, which the output without port number (-1) does not match.
  const auto result = rewrite(config, {{3, 151, 20, 3, 0},
                                       {9, 1, 1, 3, 0},
                                       {3, 999, 1, 3, 0},
                                       {4294967295u, 1, 1, 3, 0}});
  EXPECT_EQ(result,
            std::string(R"({"a":[true,null],"channelOutputs":[{"outputs":[)") +
                R"({"portNumber":1,"virtualStrings":[{"pixelCount":5}]},)" +
                R"("not an output",{"portNumber":3,"virtualStrings":[)" +
                kScanStringOf20At151 + "]}," +
                R"({"virtualStrings":[{"pixelCount":8}]},)" +
                R"({"portNumber":2,"virtualStrings":[{"pixelCount":6}]}],)" +
                R"("type":"T"},{"outputs":[{"portNumber":3}]}],"z":1})");
}

// A "virtualStrings" that is not an array is replaced by one fresh string, with brightness 40 and
// colour order RGB since no old string exists.
TEST(ControllerScanConfigTest, OutputWithoutStringsGetsOne) {
  EXPECT_EQ(rewrite(R"({"channelOutputs":[{"outputs":[{"portNumber":3,
                       "virtualStrings":"none"}]}]})",
                    {{3, 151, 20, 3, 0}}),
            std::string(R"({"channelOutputs":[{"outputs":[{"portNumber":3,)") +
                R"("virtualStrings":[)" + kScanStringOf20At151 + "]}]}]}");
}

// Even with no change the document is rewritten compactly with sorted keys: the repeated key "a"
// keeps its last value 2, 1.0 is written as 1, and "\/" reads back as "/".
TEST(ControllerScanConfigTest, UnchangedDocumentsComeBackCompactAndSorted) {
  const char* const config =
      " {\"channelOutputs\" : [ {\"type\":\"T\", \"b\":1.0, \"a\":1e2,"
      " \"a\":2 , \"outputs\" : [ {\"portNumber\":1} ] } ] , \"m\":\"\\/\"}  x";
  const std::string expected =
      R"({"channelOutputs":[{"a":2,"b":1,"outputs":[{"portNumber":1}],)"
      R"("type":"T"}],"m":"/"})";
  const PortScanSpec port2 = {2, 1, 1, 3, 0};
  const PortScanSpec port1 = {1, 1, 1, 3, 0};
  // No matching record, no record, and records ignored by their count.
  EXPECT_EQ(take(ctrl_build_scan_config(config, &port2, 1)), expected);
  EXPECT_EQ(take(ctrl_build_scan_config(config, &port1, 0)), expected);
  EXPECT_EQ(take(ctrl_build_scan_config(config, &port1, -1)), expected);
  EXPECT_EQ(take(ctrl_build_scan_config(config, nullptr, 3)), expected);
  // A first channel output without an "outputs" array.
  EXPECT_EQ(rewrite(R"({"channelOutputs":[{"type":"T","n":[ ]}] , "x":0})",
                    {{0, 1, 1, 3, 0}}),
            R"({"channelOutputs":[{"n":[],"type":"T"}],"x":0})");
  EXPECT_EQ(rewrite(R"({"channelOutputs":[{"outputs":{"portNumber":0}}]})",
                    {{0, 1, 1, 3, 0}}),
            R"({"channelOutputs":[{"outputs":{"portNumber":0}}]})");
}

// A null input and each text below give null: empty, truncated or non-JSON text, a top-level
// array, no "channelOutputs", an object or an empty array in its place, or a first element that is
// an array or null (even with an object after it).
TEST(ControllerScanConfigTest, BadDocumentsGiveNull) {
  const PortScanSpec spec = {0, 1, 1, 3, 0};
  EXPECT_EQ(take(ctrl_build_scan_config(nullptr, &spec, 1)), std::nullopt);
  const char* const cases[] = {
      "",
      "{",
      "not json",
      R"([{"channelOutputs":[{}]}])",
      "{}",
      R"({"channelOutputs":{}})",
      R"({"channelOutputs":[]})",
      R"({"channelOutputs":[[{"outputs":[]}]]})",
      R"({"channelOutputs":[null,{"outputs":[]}]})",
  };
  for (const char* config : cases) {
    EXPECT_EQ(take(ctrl_build_scan_config(config, &spec, 1)), std::nullopt)
        << config;
  }
}

// ---------------------------------------------------------------------------
// Against the simulated controller over real sockets.

std::unique_ptr<RigController> startRig(const RigControllerState& state) {
  // EXPECT rather than ASSERT lets the case continue, so a rig that could not bind shows up as
  // further failures in its calls.
  auto rig = std::make_unique<RigController>(state);
  EXPECT_TRUE(rig->start()) << "no loopback address could be bound";
  return rig;
}

std::vector<std::string> requestedPaths(const RigController& rig) {
  std::vector<std::string> paths;
  // Paths are listed in the order the rig received them, so tests can check both which endpoints
  // were asked and in what order.
  for (const auto& request : rig.requests()) paths.push_back(request.path);
  return paths;
}

// A loopback address on which nothing listens on port 80: one that could
// be bound, and was let go again. (Not a stopped rig's: under Wine every rig
// shares one address.)
std::string deadHost() {
  // Up to 50 loopback addresses are tried. One where port 80 can be bound has no listener, and
  // closing the socket at once leaves nothing there, so connecting to it fails.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::string host = sim::nextLoopbackAddress();
    net::Socket probe = net::listenTcp(host, 80, 1);
    if (probe == net::kNoSocket) continue;
    net::closeSocket(probe);
    return host;
  }
  ADD_FAILURE() << "no free loopback address";
  return "127.0.0.1";
}

std::string pixelConfig() {
  // Port 0 with 100 pixels at brightness 50, in the rig's pixel-strings output type.
  return sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 100, .brightness = 50}});
}

std::string bbbConfig() {
  // Uses the rig's BBB output type and subtype, so a summary's outputType shows which endpoint's
  // configuration was taken.
  return sim::buildRigOutputConfig({{.portNumber = 5, .pixelCount = 30}},
                                   sim::kRigBbbStringsType,
                                   sim::kRigBbbStringsSubType);
}

// A fault on every request for `path` (empty: every path).
RigFault fault(RigFaultAction action, const std::string& path = "") {
  // An empty path makes the fault hit every request, the system information included.
  RigFault f;
  f.action = action;
  f.path = path;
  return f;
}

// Kept as std::string so they compare directly against the rig's recorded request paths.
const std::string kInfo = kCtrlSystemInfoPath;
const std::string kPixel = kCtrlPixelStringsPath;
const std::string kBbb = kCtrlBbbStringsPath;

// In every case the probe succeeds, and the summary's endpoint is the last path asked, even when
// neither answer was used. An ERROR document, an empty channelOutputs, an unreadable body, a 500,
// a 401, or an answer cut short after its status line on the first endpoint each make the probe
// ask the other one. A lower-case "error" status is accepted.
TEST(ControllerProbeTest, EndpointOrder) {
  const RigFault errorOnPixel = fault(RigFaultAction::kErrorStatus, kPixel);
  const RigFault dropOnPixel = fault(RigFaultAction::kDropMidAnswer, kPixel);
  const RigFault failOnPixel = fault(RigFaultAction::kStatus500, kPixel);
  const RigFault authOnPixel = fault(RigFaultAction::kStatus401, kPixel);
  const struct {
    const char* name;
    std::string platform;
    std::optional<std::string> pixelStrings;
    std::optional<std::string> bbbStrings;
    std::optional<RigFault> fault;
    std::vector<std::string> paths;
    bool usesBBB;
    std::string outputType;  // empty: no configuration was taken
  } cases[] = {
      {"pixel strings answer first",
       "Orvel-P16",
       pixelConfig(),
       bbbConfig(),
       std::nullopt,
       {kInfo, kPixel},
       false,
       sim::kRigPixelStringsType},
      {"only bbb strings",
       "Orvel-P16",
       std::nullopt,
       bbbConfig(),
       std::nullopt,
       {kInfo, kPixel, kBbb},
       false,
       sim::kRigBbbStringsType},
      {"beagle asks bbb strings first",
       "BeagleBone Black",
       pixelConfig(),
       bbbConfig(),
       std::nullopt,
       {kInfo, kBbb},
       true,
       sim::kRigBbbStringsType},
      {"beagle with only pixel strings",
       "BEAGLE",
       pixelConfig(),
       std::nullopt,
       std::nullopt,
       {kInfo, kBbb, kPixel},
       true,
       sim::kRigPixelStringsType},
      {"neither",
       "Orvel-P16",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {kInfo, kPixel, kBbb},
       false,
       ""},
      {"beagle with neither",
       "x-beagle",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {kInfo, kBbb, kPixel},
       true,
       ""},
      {"ERROR status",
       "Orvel-P16",
       pixelConfig(),
       bbbConfig(),
       errorOnPixel,
       {kInfo, kPixel, kBbb},
       false,
       sim::kRigBbbStringsType},
      {"lower-case error status is accepted",
       "Orvel-P16",
       R"({"status":"error","channelOutputs":[{"type":"Low"}]})",
       bbbConfig(),
       std::nullopt,
       {kInfo, kPixel},
       false,
       "Low"},
      {"no channel outputs",
       "Orvel-P16",
       R"({"channelOutputs":[]})",
       bbbConfig(),
       std::nullopt,
       {kInfo, kPixel, kBbb},
       false,
       sim::kRigBbbStringsType},
      {"unreadable body",
       "Orvel-P16",
       "{\"channelOutputs\":[",
       bbbConfig(),
       std::nullopt,
       {kInfo, kPixel, kBbb},
       false,
       sim::kRigBbbStringsType},
      {"answer cut short",
       "Orvel-P16",
       pixelConfig(),
       bbbConfig(),
       dropOnPixel,
       {kInfo, kPixel, kBbb},
       false,
       sim::kRigBbbStringsType},
      {"500",
       "Orvel-P16",
       pixelConfig(),
       bbbConfig(),
       failOnPixel,
       {kInfo, kPixel, kBbb},
       false,
       sim::kRigBbbStringsType},
      {"401 on an output endpoint",
       "Orvel-P16",
       pixelConfig(),
       bbbConfig(),
       authOnPixel,
       {kInfo, kPixel, kBbb},
       false,
       sim::kRigBbbStringsType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigControllerState state = sim::defaultRigState();
    state.platform = c.platform;
    state.pixelStrings = c.pixelStrings;
    state.bbbStrings = c.bbbStrings;
    auto rig = startRig(state);
    if (c.fault) rig->addFault(*c.fault);

    // Starting from a non-ok value proves the probe writes kCtrlOk.
    CtrlStatus status = kCtrlBadJson;
    const auto summary = take(ctrl_probe(rig->host().c_str(), "", "", &status));
    EXPECT_EQ(status, kCtrlOk);
    ASSERT_TRUE(summary);
    EXPECT_EQ(requestedPaths(*rig), c.paths);

    const JsonValue doc = parsed(*summary);
    EXPECT_EQ(jsonString(doc, "endpoint", "?"), c.paths.back());
    // usesBBB is a boolean in the summary; jsonInt reads it as 1 or 0.
    EXPECT_EQ(jsonInt(doc, "usesBBB", -1), c.usesBBB ? 1 : 0);
    EXPECT_EQ(jsonString(doc, "outputType", "?"), c.outputType);
    // When no configuration was taken, the output members must all be at their defaults, with
    // "ports" an empty array rather than missing.
    if (c.outputType.empty()) {
      EXPECT_EQ(jsonString(doc, "subType", "?"), "");
      EXPECT_EQ(jsonInt(doc, "outputCount", -1), 0);
      const JsonValue* ports = jsonFind(doc, "ports");
      ASSERT_NE(ports, nullptr);
      EXPECT_EQ(ports->kind, kArray);
      EXPECT_TRUE(ports->array.empty());
    }
  }
}

TEST(ControllerProbeTest, TransportFailureOnFirstOutputEndpointEndsProbe) {
  // The output endpoints close the connection without a word, which the
  // rig's faults cannot do (its dropped answers have a status line).
  sim::ScriptedController controller(
      {{kInfo,
        sim::scriptedAnswer(200, {{"Connection", "close"}},
                            R"({"Platform":"Orvel-P16","Version":"7"})")}},
      sim::closeWithoutAnswer);
  // An empty host means the scripted controller could not bind, and the probe below would be
  // meaningless.
  ASSERT_FALSE(controller.host().empty());
  CtrlStatus status = kCtrlOk;
  EXPECT_EQ(take(ctrl_probe(controller.host().c_str(), "", "", &status)),
            std::nullopt);
  EXPECT_EQ(status, kCtrlNoResponse);
  // The pixel-strings connection closes with no answer at all, so the probe stops with
  // kCtrlNoResponse and never asks co-bbbStrings, unlike the cut-short answer in EndpointOrder.
  EXPECT_EQ(controller.requests(),
            (std::vector<std::string>{"GET " + kInfo, "GET " + kPixel}));
}

// A rig password of "pw" makes the empty credentials get 401 (kCtrlAuthRequired). A 404 on the
// system information is a plain HTTP error, and unreadable or empty bodies count as kCtrlBadJson
// like non-objects. Every case stops after the one system-information request.
TEST(ControllerProbeTest, FailureStatuses) {
  const struct {
    const char* name;
    std::optional<std::string> systemInfoText;
    std::optional<RigFault> fault;
    std::string password;
    CtrlStatus status;
  } cases[] = {
      {"authentication required", std::nullopt, std::nullopt, "pw",
       kCtrlAuthRequired},
      {"500", std::nullopt, fault(RigFaultAction::kStatus500, kInfo), "",
       kCtrlHttpError},
      {"404", std::nullopt, fault(RigFaultAction::kStatus404, kInfo), "",
       kCtrlHttpError},
      {"no platform", R"({"Version":"7"})", std::nullopt, "",
       kCtrlNotController},
      {"empty platform", R"({"Platform":"","Version":"7"})", std::nullopt, "",
       kCtrlNotController},
      {"empty version", R"({"Platform":"Orvel","Version":""})", std::nullopt,
       "", kCtrlNotController},
      {"numeric version", R"({"Platform":"Orvel","Version":7})", std::nullopt,
       "", kCtrlNotController},
      {"array", R"([{"Platform":"Orvel","Version":"7"}])", std::nullopt, "",
       kCtrlBadJson},
      {"text", R"("Orvel")", std::nullopt, "", kCtrlBadJson},
      {"broken", R"({"Platform":"Orvel",)", std::nullopt, "", kCtrlBadJson},
      {"empty body", "", std::nullopt, "", kCtrlBadJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigControllerState state = sim::defaultRigState();
    state.systemInfoText = c.systemInfoText;
    state.password = c.password;
    auto rig = startRig(state);
    if (c.fault) rig->addFault(*c.fault);
    CtrlStatus status = kCtrlOk;
    EXPECT_EQ(take(ctrl_probe(rig->host().c_str(), "", "", &status)),
              std::nullopt);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(requestedPaths(*rig), std::vector<std::string>{kInfo});
  }

  // With nothing listening at the dead host the probe gets no connection and reports
  // kCtrlNoResponse.
  CtrlStatus status = kCtrlOk;
  EXPECT_EQ(take(ctrl_probe(deadHost().c_str(), "", "", &status)),
            std::nullopt);
  EXPECT_EQ(status, kCtrlNoResponse);
  // The status is optional.
  EXPECT_EQ(take(ctrl_probe(deadHost().c_str(), nullptr, nullptr, nullptr)),
            std::nullopt);
}

// The default rig state supplies the platform and version. The quotes in the host name come out
// escaped, the empty variant is still written, and both ports appear in the order of the rig's
// output configuration.
TEST(ControllerProbeTest, SummaryFromControllerByteForByte) {
  RigControllerState state = sim::defaultRigState();
  state.hostName = "stage \"left\"";
  state.mode = "bridge";
  state.variant = "";
  state.capeInfo = sim::RigCapeInfo{"pb16", "PB16 Cape", "2.1"};
  state.pixelStrings = sim::buildRigOutputConfig(
      {{.portNumber = 0, .pixelCount = 100, .brightness = 50},
       {.portNumber = 1,
        .pixelCount = 50,
        .startChannel = 300,
        .colorOrder = "GRBW",
        .nullNodes = 2}});
  auto rig = startRig(state);
  CtrlStatus status = kCtrlBadJson;
  EXPECT_EQ(
      take(ctrl_probe(rig->host().c_str(), nullptr, nullptr, &status)),
      std::string(R"({"platform":"Orvel-P16","version":"7.2",)") +
          R"("hostName":"stage \"left\"","mode":"bridge","variant":"",)" +
          R"("usesBBB":false,"cape":{"id":"pb16","name":"PB16 Cape",)" +
          R"("version":"2.1"},"outputType":"OrvelPixels","subType":"P16",)" +
          R"("outputCount":2,"endpoint":"/api/channel/output/co-pixelStrings",)" +
          R"("ports":[{"portNumber":0,"pixelCount":100,"startChannel":0,)" +
          R"("colorOrder":"RGB","brightness":50,"nullNodes":0},)" +
          R"({"portNumber":1,"pixelCount":50,"startChannel":300,)" +
          R"("colorOrder":"GRBW","brightness":100,"nullNodes":2}]})");
  EXPECT_EQ(status, kCtrlOk);
}

TEST(ControllerOutputConfigTest, PostThenGetRoundTrip) {
  auto rig = startRig(sim::defaultRigState());
  const char* host = rig->host().c_str();
  // Each pass posts and then reads back through the endpoint that usesBBB selects, so the four
  // requests below alternate POST and GET per endpoint.
  for (const int usesBBB : {0, 1}) {
    SCOPED_TRACE(usesBBB);
    // Sent and stored as it is: white space, key order and all.
    const std::string config =
        std::string("{ \"z\":1, \"channelOutputs\" : [ {\"bbb\":") +
        (usesBBB ? "true" : "false") + "} ] }\n";
    EXPECT_EQ(ctrl_post_output_config(host, "", "", usesBBB, config.c_str()),
              kCtrlOk);
    const RigControllerState state = rig->state();
    EXPECT_EQ(usesBBB ? state.bbbStrings : state.pixelStrings, config);
    CtrlStatus status = kCtrlHttpError;
    EXPECT_EQ(take(ctrl_get_output_config(host, "", "", usesBBB, &status)),
              config);
    EXPECT_EQ(status, kCtrlOk);
  }
  const auto requests = rig->requests();
  ASSERT_EQ(requests.size(), 4u);
  const std::string expected[][2] = {
      {"POST", kPixel}, {"GET", kPixel}, {"POST", kBbb}, {"GET", kBbb}};
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, expected[i][0]);
    EXPECT_EQ(requests[i].path, expected[i][1]);
  }
  // The POST must declare its JSON body, while the GET carries neither a content type nor a body.
  ASSERT_NE(requests[0].header("Content-Type"), nullptr);
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  // Nothing a request did not need: no body and no content type on a GET.
  EXPECT_EQ(requests[1].header("Content-Type"), nullptr);
  EXPECT_EQ(requests[1].body, "");
}

// A 404 on the output endpoint has no special meaning and is a plain HTTP error; a 401 maps to
// kCtrlAuthRequired. The fault has an empty path, so it hits both the get and the post.
TEST(ControllerOutputConfigTest, Failures) {
  const struct {
    const char* name;
    RigFaultAction action;
    CtrlStatus status;
  } cases[] = {
      {"absent", RigFaultAction::kStatus404, kCtrlHttpError},
      {"500", RigFaultAction::kStatus500, kCtrlHttpError},
      {"401", RigFaultAction::kStatus401, kCtrlAuthRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = startRig(sim::defaultRigState());
    rig->addFault(fault(c.action));
    CtrlStatus status = kCtrlOk;
    EXPECT_EQ(
        take(ctrl_get_output_config(rig->host().c_str(), "", "", 0, &status)),
        std::nullopt);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(ctrl_post_output_config(rig->host().c_str(), "", "", 1, "{}"),
              c.status);
    // A failed post must leave the rig's BBB configuration unset.
    EXPECT_EQ(rig->state().bbbStrings, std::nullopt);
  }
  const std::string dead = deadHost();
  CtrlStatus status = kCtrlOk;
  EXPECT_EQ(take(ctrl_get_output_config(dead.c_str(), "", "", 0, &status)),
            std::nullopt);
  EXPECT_EQ(status, kCtrlNoResponse);
  EXPECT_EQ(ctrl_post_output_config(dead.c_str(), "", "", 0, "{}"),
            kCtrlNoResponse);
}

// Traces of "enabled": true reads as 1 and 1.9 truncates to 1, while 2, the text "1", a later
// input, and a non-object first input all give 0. Unreadable or empty bodies still count as
// existing and come back as they are. Only 404 means absent; 500 and 401 leave existed at 0 and
// return null.
TEST(ControllerUniverseFileTest, Read) {
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::optional<RigFaultAction> fault;
    CtrlStatus status;
    int existed;
    int enabled;
  } cases[] = {
      {"enabled", sim::buildRigUniverseFile(1), std::nullopt, kCtrlOk, 1, 1},
      {"disabled", sim::buildRigUniverseFile(0), std::nullopt, kCtrlOk, 1, 0},
      {"enabled as true", R"({"channelInputs":[{"enabled":true}]})",
       std::nullopt, kCtrlOk, 1, 1},
      {"enabled truncated", R"({"channelInputs":[{"enabled":1.9}]})",
       std::nullopt, kCtrlOk, 1, 1},
      {"enabled 2", R"({"channelInputs":[{"enabled":2}]})", std::nullopt,
       kCtrlOk, 1, 0},
      {"enabled as text", R"({"channelInputs":[{"enabled":"1"}]})",
       std::nullopt, kCtrlOk, 1, 0},
      {"only a later input enabled",
       R"({"channelInputs":[{"enabled":0},{"enabled":1}]})", std::nullopt,
       kCtrlOk, 1, 0},
      {"first input not an object", R"({"channelInputs":[1,{"enabled":1}]})",
       std::nullopt, kCtrlOk, 1, 0},
      {"no inputs", R"({"channelInputs":[]})", std::nullopt, kCtrlOk, 1, 0},
      {"unreadable", "not json", std::nullopt, kCtrlOk, 1, 0},
      {"empty", "", std::nullopt, kCtrlOk, 1, 0},
      {"absent", std::nullopt, std::nullopt, kCtrlOk, 0, 0},
      {"500", sim::buildRigUniverseFile(1), RigFaultAction::kStatus500,
       kCtrlHttpError, 0, 0},
      {"401", sim::buildRigUniverseFile(1), RigFaultAction::kStatus401,
       kCtrlAuthRequired, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigControllerState state = sim::defaultRigState();
    state.universeFile = c.file;
    auto rig = startRig(state);
    if (c.fault) rig->addFault(fault(*c.fault));
    // The outs start at 7, so the checks prove they are reset to 0 even when the call fails.
    int enabled = 7;
    int existed = 7;
    CtrlStatus status = kCtrlBadJson;
    const auto text = take(ctrl_get_universe_file(rig->host().c_str(), "", "",
                                                  &enabled, &existed, &status));
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(existed, c.existed);
    EXPECT_EQ(enabled, c.enabled);
    EXPECT_EQ(text, c.existed ? c.file : std::nullopt);
    // The paths are checked before the second call below, so each call must make exactly one
    // request to the file path.
    EXPECT_EQ(requestedPaths(*rig),
              std::vector<std::string>{kCtrlUniverseFilePath});
    // The outs are optional.
    EXPECT_EQ(take(ctrl_get_universe_file(rig->host().c_str(), "", "", nullptr,
                                          nullptr, nullptr)),
              c.existed ? c.file : std::nullopt);
  }
  int enabled = 7;
  int existed = 7;
  CtrlStatus status = kCtrlOk;
  EXPECT_EQ(take(ctrl_get_universe_file(deadHost().c_str(), "", "", &enabled,
                                        &existed, &status)),
            std::nullopt);
  EXPECT_EQ(status, kCtrlNoResponse);
  EXPECT_EQ(existed, 0);
  EXPECT_EQ(enabled, 0);
}

TEST(ControllerUniverseFileTest, Delete) {
  const struct {
    const char* name;
    bool present;
    std::optional<RigFaultAction> fault;
    CtrlStatus status;
  } cases[] = {
      {"present", true, std::nullopt, kCtrlOk},
      {"already absent", false, std::nullopt, kCtrlOk},
      {"500", true, RigFaultAction::kStatus500, kCtrlHttpError},
      {"401", true, RigFaultAction::kStatus401, kCtrlAuthRequired},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigControllerState state = sim::defaultRigState();
    // The default state has a universe file, so it is removed here to test the 404 case.
    if (!c.present) state.universeFile.reset();
    auto rig = startRig(state);
    if (c.fault) rig->addFault(fault(*c.fault));
    EXPECT_EQ(ctrl_delete_universe_file(rig->host().c_str(), "", ""), c.status);
    // The file is gone afterwards unless it was present and the delete failed.
    EXPECT_EQ(rig->state().universeFile.has_value(),
              c.present && c.status != kCtrlOk);
    const auto requests = rig->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "DELETE");
    EXPECT_EQ(requests[0].path, kCtrlUniverseFilePath);
  }
  EXPECT_EQ(ctrl_delete_universe_file(deadHost().c_str(), "", ""),
            kCtrlNoResponse);
}

TEST(ControllerUniverseInputTest, EnableAndRestore) {
  const std::string dead = deadHost();
  auto rig = startRig(sim::defaultRigState());
  const char* host = rig->host().c_str();
  // The enable posts the fixed body exactly, 117 bytes, with a JSON content type.
  EXPECT_EQ(ctrl_enable_universe_input(host, "", ""), kCtrlOk);
  ASSERT_EQ(rig->requests().size(), 1u);
  const auto enable = rig->requests()[0];
  EXPECT_EQ(enable.method, "POST");
  EXPECT_EQ(enable.path, kCtrlUniverseInputsPath);
  EXPECT_EQ(enable.body.size(), 117u);
  EXPECT_EQ(enable.body, kCtrlUniverseInputBody);
  ASSERT_NE(enable.header("Content-Type"), nullptr);
  EXPECT_EQ(*enable.header("Content-Type"), "application/json");

  // The trailing " \n" checks that the saved configuration is posted unchanged; the rig keeps it
  // as both the inputs and the file.
  const std::string saved = sim::buildRigUniverseFile(0) + " \n";
  EXPECT_EQ(ctrl_post_universe_inputs(host, "", "", saved.c_str()), kCtrlOk);
  EXPECT_EQ(rig->state().universeInputs, saved);
  EXPECT_EQ(rig->state().universeFile, saved);

  // A fault for every path makes both posts fail with kCtrlHttpError, and the rig keeps the
  // earlier saved inputs.
  rig->addFault(fault(RigFaultAction::kStatus500));
  EXPECT_EQ(ctrl_enable_universe_input(host, "", ""), kCtrlHttpError);
  EXPECT_EQ(ctrl_post_universe_inputs(host, "", "", "{}"), kCtrlHttpError);
  EXPECT_EQ(rig->state().universeInputs, saved);
  EXPECT_EQ(ctrl_enable_universe_input(dead.c_str(), "", ""), kCtrlNoResponse);
}

// A change counts only when the controller took it: an ERROR document in a
// 2xx answer refuses it, and an answer cut short is no answer, even though
// the controller may have applied the change.
TEST(ControllerChangeTest, RefusedAndCutAnswersAreNoSuccess) {
  const struct {
    const char* name;
    RigFaultAction action;
    CtrlStatus status;
  } cases[] = {
      {"error document", RigFaultAction::kErrorStatus, kCtrlRefused},
      {"cut short", RigFaultAction::kDropMidAnswer, kCtrlNoResponse},
  };
  // Each case runs all four change calls against the same faulted rig, so every call that changes
  // the controller must map the fault the same way.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rig = startRig(sim::defaultRigState());
    const char* host = rig->host().c_str();
    rig->addFault(fault(c.action));
    EXPECT_EQ(
        ctrl_post_output_config(host, "", "", 0, "{\"channelOutputs\":[{}]}"),
        c.status);
    EXPECT_EQ(ctrl_enable_universe_input(host, "", ""), c.status);
    EXPECT_EQ(ctrl_post_universe_inputs(host, "", "", "{}"), c.status);
    EXPECT_EQ(ctrl_delete_universe_file(host, "", ""), c.status);
  }
  EXPECT_STREQ(ctrlStatusText(kCtrlRefused), "refused by the controller");
  EXPECT_STREQ(ctrlStatusText(kCtrlNoResponse), "no answer");
}

// Runs every call once; returns their statuses in call order.
std::vector<CtrlStatus> everyCall(const std::string& host, const char* user,
                                  const char* password) {
  const char* h = host.c_str();
  // The first four statuses come from out-parameters and start as kCtrlBadJson, so one left
  // unwritten stays visibly wrong; the five returned statuses are appended after them for nine in
  // all.
  std::vector<CtrlStatus> statuses(4, kCtrlBadJson);
  std::free(ctrl_probe(h, user, password, &statuses[0]));
  std::free(ctrl_get_output_config(h, user, password, 0, &statuses[1]));
  std::free(ctrl_get_output_config(h, user, password, 1, &statuses[2]));
  std::free(ctrl_get_universe_file(h, user, password, nullptr, nullptr,
                                   &statuses[3]));
  const std::string config = sim::buildRigOutputConfig({{.pixelCount = 5}});
  statuses.push_back(
      ctrl_post_output_config(h, user, password, 0, config.c_str()));
  statuses.push_back(
      ctrl_post_output_config(h, user, password, 1, config.c_str()));
  statuses.push_back(ctrl_enable_universe_input(h, user, password));
  statuses.push_back(ctrl_post_universe_inputs(h, user, password, "{}"));
  // The delete runs last, after post_universe_inputs has written the file.
  statuses.push_back(ctrl_delete_universe_file(h, user, password));
  return statuses;
}

TEST(ControllerAuthenticationTest, EveryCallCarriesTheCredentials) {
  RigControllerState state = sim::defaultRigState();
  // A BBB configuration is added so that the get with usesBBB 1 succeeds instead of answering 404.
  state.bbbStrings = bbbConfig();
  state.user = "admin";
  state.password = "s3cret";
  auto rig = startRig(state);

  EXPECT_EQ(everyCall(rig->host(), "admin", "s3cret"),
            std::vector<CtrlStatus>(9, kCtrlOk));
  const auto requests = rig->requests();
  // The probe makes two requests because pixel strings answer first, giving ten requests for nine
  // calls.
  EXPECT_EQ(requests.size(), 10u);  // the probe makes two requests
  for (const auto& request : requests) {
    const std::string* authorization = request.header("Authorization");
    ASSERT_NE(authorization, nullptr) << request.method << " " << request.path;
    // Every request, whatever its method, must carry this exact Basic header for the rig's user
    // and password.
    EXPECT_EQ(*authorization, "Basic YWRtaW46czNjcmV0");
  }
  EXPECT_EQ(rig->state().universeFile, std::nullopt);  // deleted last

  const struct {
    const char* user;
    const char* password;
  } refused[] = {
      {"admin", "wrong"}, {"admin", ""},      {"", "s3cret"},
      {"", ""},           {nullptr, nullptr},
  };
  // The file was deleted above, so here the universe get and delete would be 404s. They still
  // report kCtrlAuthRequired because 401 is classified first, and null credentials are treated as
  // empty ones.
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.user ? c.user : "(null)") + ":" +
                 (c.password ? c.password : "(null)"));
    EXPECT_EQ(everyCall(rig->host(), c.user, c.password),
              std::vector<CtrlStatus>(9, kCtrlAuthRequired));
  }
}

TEST(ControllerChunkedTest, ChunkedAnswersReadLikePlainOnes) {
  RigControllerState state = sim::defaultRigState();
  state.pixelStrings =
      sim::buildRigOutputConfig({{.portNumber = 0, .pixelCount = 100},
                                 {.portNumber = 1, .pixelCount = 7}});
  state.capeInfo = sim::RigCapeInfo{"id", "a cape", "1"};
  auto rig = startRig(state);
  const char* host = rig->host().c_str();

  // Plain answers are taken first as references; each chunked run must reproduce them exactly.
  const auto plainSummary = take(ctrl_probe(host, "", "", nullptr));
  const auto plainConfig =
      take(ctrl_get_output_config(host, "", "", 0, nullptr));
  const auto plainFile =
      take(ctrl_get_universe_file(host, "", "", nullptr, nullptr, nullptr));
  ASSERT_TRUE(plainSummary);
  ASSERT_EQ(plainConfig, state.pixelStrings);
  ASSERT_EQ(plainFile, state.universeFile);

  // A chunk size of 1 splits every byte, 7 splits at odd boundaries, and 4096 likely sends a body
  // in a single chunk. clearFaults keeps exactly one chunked fault active in each pass.
  for (const size_t chunkSize : {size_t{1}, size_t{7}, size_t{4096}}) {
    SCOPED_TRACE(chunkSize);
    rig->clearFaults();
    RigFault chunked = fault(RigFaultAction::kChunked);
    chunked.chunkSize = chunkSize;
    rig->addFault(chunked);
    CtrlStatus status = kCtrlBadJson;
    EXPECT_EQ(take(ctrl_probe(host, "", "", &status)), plainSummary);
    EXPECT_EQ(status, kCtrlOk);
    EXPECT_EQ(take(ctrl_get_output_config(host, "", "", 0, nullptr)),
              plainConfig);
    int enabled = 0;
    int existed = 0;
    EXPECT_EQ(
        take(ctrl_get_universe_file(host, "", "", &enabled, &existed, nullptr)),
        plainFile);
    // The default rig file has its first input enabled, so both outs must come back as 1 through
    // chunked reading as well.
    EXPECT_EQ(enabled, 1);
    EXPECT_EQ(existed, 1);
  }
}

}  // namespace
}  // namespace nsc
