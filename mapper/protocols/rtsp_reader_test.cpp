/*
 * Tests RtspResponseReader by feeding it RTSP replies in pieces and checking that the outcome does
 * not depend on where the bytes are cut. read() runs one reader over the pieces, optionally ends
 * the stream, and turns the state, error, taken reply and leftover buffer into one string.
 * readEverySplit() compares that string for the whole input, for every single cut and for
 * byte-by-byte feeding. The parameterised cases give the expected string with the stream open and
 * after it ended. A sequence test reads a recorded run of server replies one after another from a
 * shared buffer, with a fresh reader for each reply.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "protocols/rtsp_client.h"
#include "sim/testing/rtsp_test_support.h"

namespace nsc {
namespace {

using namespace std::string_literals;
using State = RtspResponseReader::State;

// Head and body byte limits for the reader, defaulting to the library's own caps; a case overrides
// one of them with a designated initializer.
struct Caps {
  std::size_t head = kRtspMaxHeadBytes;
  std::size_t body = kRtspMaxBodyBytes;
};

// Feeds `raw` in the pieces that `cuts` (ascending) make, advancing after
// each, then ends the stream when asked, and describes the outcome: the
// state, the error, the reply and what is left in the buffer.
std::string read(std::string_view raw, const std::vector<std::size_t>& cuts,
                 bool endStream, Caps caps = {}) {
  // The head cap goes first, then the body cap.
  RtspResponseReader reader(caps.head, caps.body);
  std::string buffer;
  std::size_t at = 0;
  // `at` counts the bytes fed so far, so the cuts must be ascending and no larger than raw.size();
  // advance runs after every piece, so parsing restarts on a partly filled buffer.
  auto feed = [&](std::size_t to) {
    buffer.append(raw.substr(at, to - at));
    at = to;
    reader.advance(&buffer);
  };
  for (std::size_t cut : cuts) feed(cut);
  // The last call feeds whatever follows the last cut; with no cuts it feeds the whole input in
  // one advance.
  feed(raw.size());
  if (endStream) reader.endOfStream(&buffer);
  // State and error are read before take(), so the string shows the reader as advance and
  // endOfStream left it.
  const State state = reader.state();
  const RtspParseError error = reader.error();
  const RtspResponse r = reader.take();
  // Any state other than complete or failed prints as "reading"; the leftover buffer is printed
  // too, so splits that consume different bytes also compare unequal.
  return std::string(state == State::kComplete ? "complete"
                     : state == State::kFailed ? "failed"
                                               : "reading") +
         " error=" + rtspParseErrorText(error) + " ok=" + (r.ok ? "1" : "0") +
         " status=" + std::to_string(r.status) + " head=[" + r.headers +
         "] body=[" + r.body + "] left=[" + buffer + "]";
}

// The same outcome whether the bytes come whole, cut at any one point, or
// byte by byte.
std::string readEverySplit(std::string_view raw, bool endStream,
                           Caps caps = {}) {
  // Single cuts run from 1 to size-1: for "abc" the cuts {1} and {2} are tried, and byte-by-byte
  // is {1,2}; an empty or one-byte input only runs as a whole.
  const std::string whole = read(raw, {}, endStream, caps);
  for (std::size_t k = 1; k < raw.size(); ++k) {
    EXPECT_EQ(read(raw, {k}, endStream, caps), whole) << "cut at " << k;
  }
  std::vector<std::size_t> every;
  for (std::size_t k = 1; k < raw.size(); ++k) every.push_back(k);
  EXPECT_EQ(read(raw, every, endStream, caps), whole) << "byte by byte";
  return whole;
}

using test::frame;

// One reply stream with its two expected outcomes; `name` also becomes the gtest parameter name,
// so it holds only letters and digits.
struct ReaderCase {
  const char* name;
  std::string raw;
  std::string open;    // outcome with the stream still open
  std::string closed;  // outcome after the stream ended
  Caps caps = {};
};

// The head as the reader reports it stops before the blank line, so the expected strings reuse
// this text without the final line ends.
const std::string kOkHead = "RTSP/1.0 200 OK\r\nCSeq: 2";
// An interleaved frame on channel 0 with 700 payload bytes of 0x80, used to check that a long
// frame before a reply is skipped.
const std::string kBigFrame = frame(0, std::string(700, '\x80'));

// The expectations show the reader's rules: frames before a reply are consumed (even a cut one), a
// complete reply leaves only the bytes after it, and a failure or an unfinished reply leaves the
// reply's bytes in the buffer. Only BodyCutByTheClose changes when the stream ends: the short body
// is accepted. BodyBeyondTheCap fails from the Content-Length header alone, before any body byte
// arrives. StatusOverflow fails because 99999999999 exceeds a 32-bit status.
const ReaderCase kCases[] = {
    {"NoBody", kOkHead + "\r\n\r\n",
     "complete error=none ok=1 status=200 head=[" + kOkHead +
         "] body=[] left=[]",
     "complete error=none ok=1 status=200 head=[" + kOkHead +
         "] body=[] left=[]"},
    {"BodyThenStream",
     "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello" + frame(0, "rtp"),
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\n"
     "Content-Length: 5] body=[hello] left=[" +
         frame(0, "rtp") + "]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\n"
     "Content-Length: 5] body=[hello] left=[" +
         frame(0, "rtp") + "]"},
    {"FramesBeforeTheReply",
     frame(0, "abc") + frame(1, "") + kBigFrame + kOkHead + "\r\n\r\n",
     "complete error=none ok=1 status=200 head=[" + kOkHead +
         "] body=[] left=[]",
     "complete error=none ok=1 status=200 head=[" + kOkHead +
         "] body=[] left=[]"},
    {"FrameHoldingAReply",
     frame(0, "RTSP/1.0 401 x\r\n\r\n") + kOkHead + "\r\n\r\n",
     "complete error=none ok=1 status=200 head=[" + kOkHead +
         "] body=[] left=[]",
     "complete error=none ok=1 status=200 head=[" + kOkHead +
         "] body=[] left=[]"},
    {"LowerCaseLengthWithSpaces",
     "RTSP/1.0 200 OK\r\ncontent-length: \t 3\r\n\r\nabcdef",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\n"
     "content-length: \t 3] body=[abc] left=[def]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\n"
     "content-length: \t 3] body=[abc] left=[def]"},
    {"LengthWithoutDigits", "RTSP/1.0 200 OK\r\nContent-Length:\r\n\r\nx",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\n"
     "Content-Length:] body=[] left=[x]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\n"
     "Content-Length:] body=[] left=[x]"},
    {"BodyCutByTheClose", "RTSP/1.0 200 OK\r\nContent-Length: 10\r\n\r\nv=0",
     "reading error=none ok=0 status=0 head=[] body=[] left=[RTSP/1.0 200 "
     "OK\r\nContent-Length: 10\r\n\r\nv=0]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\n"
     "Content-Length: 10] body=[v=0] left=[]"},
    {"HeadCut", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n",
     "reading error=none ok=0 status=0 head=[] body=[] left=[RTSP/1.0 200 "
     "OK\r\nCSeq: 2\r\n]",
     "reading error=none ok=0 status=0 head=[] body=[] left=[RTSP/1.0 200 "
     "OK\r\nCSeq: 2\r\n]"},
    {"FrameCut", frame(0, "abcdef").substr(0, 6),
     "reading error=none ok=0 status=0 head=[] body=[] left=[]",
     "reading error=none ok=0 status=0 head=[] body=[] left=[]"},
    {"Empty", "", "reading error=none ok=0 status=0 head=[] body=[] left=[]",
     "reading error=none ok=0 status=0 head=[] body=[] left=[]"},
    // Lines that end in LF alone, in CR alone, or in a mixture.
    {"LineEndsInLf",
     "RTSP/1.0 200 OK\nCSeq: 2\nContent-Length: 3\n\nabc" + frame(0, "x"),
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\nCSeq: 2\n"
     "Content-Length: 3] body=[abc] left=[" +
         frame(0, "x") + "]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\nCSeq: 2\n"
     "Content-Length: 3] body=[abc] left=[" +
         frame(0, "x") + "]"},
    {"LineEndsInCr", "RTSP/1.0 200 OK\rCSeq: 2\r\r",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\rCSeq: 2] "
     "body=[] left=[]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\rCSeq: 2] "
     "body=[] left=[]"},
    {"LineEndsMixed", "RTSP/1.0 200 OK\r\nCSeq: 2\nSession: 7\r\n\nx",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\nCSeq: "
     "2\nSession: 7] body=[] left=[x]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\nCSeq: "
     "2\nSession: 7] body=[] left=[x]"},
    // After a CR LF, a CR is awaited with its LF.
    {"CrAfterCrLfWaits", "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r",
     "reading error=none ok=0 status=0 head=[] body=[] left=[RTSP/1.0 200 "
     "OK\r\nCSeq: 2\r\n\r]",
     "reading error=none ok=0 status=0 head=[] body=[] left=[RTSP/1.0 200 "
     "OK\r\nCSeq: 2\r\n\r]"},
    {"EmptyReason", "RTSP/1.0 200 \r\n\r\n",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 ] body=[] left=[]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 ] body=[] "
     "left=[]"},
    {"StatusWithoutDigits", "RTSP/1.0 OK\r\n\r\n",
     "complete error=none ok=1 status=0 head=[RTSP/1.0 OK] body=[] left=[]",
     "complete error=none ok=1 status=0 head=[RTSP/1.0 OK] body=[] left=[]"},
    // Failures leave the reply's bytes in the buffer.
    {"NotRtsp", "HTTP/1.1 200 OK\r\n\r\n",
     "failed error=not an RTSP reply ok=0 status=0 head=[] body=[] "
     "left=[HTTP/1.1 200 OK\r\n\r\n]",
     "failed error=not an RTSP reply ok=0 status=0 head=[] body=[] "
     "left=[HTTP/1.1 200 OK\r\n\r\n]"},
    {"GarbageAfterAFrame", frame(0, "x") + "\r\n\r\n",
     "failed error=not an RTSP reply ok=0 status=0 head=[] body=[] "
     "left=[\r\n\r\n]",
     "failed error=not an RTSP reply ok=0 status=0 head=[] body=[] "
     "left=[\r\n\r\n]"},
    {"NoSpace", "RTSP/1.0\r\n\r\n",
     "failed error=bad status line ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0\r\n\r\n]",
     "failed error=bad status line ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0\r\n\r\n]"},
    {"StatusOverflow", "RTSP/1.0 99999999999 OK\r\n\r\n",
     "failed error=bad status line ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0 99999999999 OK\r\n\r\n]",
     "failed error=bad status line ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0 99999999999 OK\r\n\r\n]"},
    {"HeadBeyondTheCap",
     "RTSP/1.0 200 OK\r\nX: 0123456789\r\n\r\n",
     "failed error=reply head too large ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0 200 OK\r\nX: 0123456789\r\n\r\n]",
     "failed error=reply head too large ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0 200 OK\r\nX: 0123456789\r\n\r\n]",
     {.head = 20}},
    {"HeadAtTheCap",
     "RTSP/1.0 200 OK\r\nX: 0\r\n\r\n",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\nX: 0] "
     "body=[] left=[]",
     "complete error=none ok=1 status=200 head=[RTSP/1.0 200 OK\r\nX: 0] "
     "body=[] left=[]",
     {.head = 22}},
    {"BodyBeyondTheCap",
     "RTSP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n",
     "failed error=reply body too large ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n]",
     "failed error=reply body too large ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0 200 OK\r\nContent-Length: 11\r\n\r\n]",
     {.body = 10}},
    {"LengthOverflow",
     "RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
     "failed error=reply body too large ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n"
     "\r\n]",
     "failed error=reply body too large ok=0 status=0 head=[] body=[] "
     "left=[RTSP/1.0 200 OK\r\nContent-Length: 99999999999999999999999\r\n"
     "\r\n]"},
};

// gtest prints a failing parameter through this, so the report shows the case name.
void PrintTo(const ReaderCase& c, std::ostream* os) { *os << c.name; }

class RtspReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// Each case runs twice, once with the stream left open and once after endOfStream.
TEST_P(RtspReaderTest, SameResultAtEverySplitPoint) {
  const ReaderCase& c = GetParam();
  EXPECT_EQ(readEverySplit(c.raw, false, c.caps), c.open);
  EXPECT_EQ(readEverySplit(c.raw, true, c.caps), c.closed);
}

// The lambda names each instance after its case, so a failure reads as
// Replies/RtspReaderTest.SameResultAtEverySplitPoint/<name>.
INSTANTIATE_TEST_SUITE_P(Replies, RtspReaderTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) {
                           return std::string(info.param.name);
                         });

// A live555 server's replies to OPTIONS, DESCRIBE, SETUP, PLAY and
// TEARDOWN, back to back: read one after the other from one buffer, cut
// anywhere.
TEST(RtspReaderSequenceTest, Live555RepliesBackToBack) {
  // NSC_TESTDATA is the test data directory given at build time.
  std::ifstream in(NSC_TESTDATA "/aflnet-live555/live555_server_responses.bin",
                   std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)),
                        std::istreambuf_iterator<char>());
  // A missing file reads as empty and would pass the cut loop without checking anything.
  ASSERT_FALSE(raw.empty());
  // The buffer starts with the first `cut` bytes; the rest is appended the first time the reader
  // stops in the reading state, so each reply is tried across that one boundary.
  auto readAll = [&](std::size_t cut) {
    std::vector<std::string> replies;
    std::string buffer = raw.substr(0, cut);
    std::size_t fed = cut;
    RtspResponseReader reader;
    // The guard ends the loop after 100 passes even if the reader keeps reporting progress.
    for (int guard = 0; guard < 100; ++guard) {
      const State state = reader.advance(&buffer);
      if (state == State::kComplete) {
        const RtspResponse r = reader.take();
        replies.push_back(std::to_string(r.status) +
                          " session=" + rtspHeaderValue(r.headers, "Session") +
                          " body=" + std::to_string(r.body.size()));
        // A new default reader per reply; the bytes after the taken reply stay in the buffer and
        // start the next one.
        reader = RtspResponseReader();
      } else if (state == State::kFailed) {
        // A failed reply ends the run, and its bytes are left in the buffer, so the empty-buffer
        // check below also fails.
        replies.push_back("failed");
        break;
      } else if (fed < raw.size()) {
        buffer += raw.substr(fed);
        fed = raw.size();
      } else {
        // Reading with all bytes fed means the stream holds no further complete reply.
        break;
      }
    }
    // Every byte of the file must belong to a reply that was taken; trailing or left-over bytes
    // fail here.
    EXPECT_EQ(buffer, "") << "cut at " << cut;
    return replies;
  };
  const std::vector<std::string> whole = readAll(raw.size());
  ASSERT_GE(whole.size(), 4u);
  EXPECT_EQ(whole[0], "200 session= body=374");  // DESCRIBE with its SDP
  // rtspHeaderValue returns the whole trimmed value, so the timeout parameter stays part of the
  // session text.
  EXPECT_EQ(whole[1], "200 session=000022B8;timeout=65 body=0");
  EXPECT_EQ(whole[2], "200 session=000022B8 body=0");
  // Cut 0 starts from an empty buffer: the first advance sees nothing, and the whole file arrives
  // in the second piece.
  for (std::size_t cut = 0; cut < raw.size(); ++cut) {
    EXPECT_EQ(readAll(cut), whole) << "cut at " << cut;
  }
}

}  // namespace
}  // namespace nsc
