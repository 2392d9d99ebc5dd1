// The local camera's Media Foundation twin with a camera made of test COM
// objects: a source reader that hands out scripted samples (real Media
// Foundation samples and media types) and offers the two camera-control
// interfaces, and a sink writer that records what it is given. The real
// sink writer is used where it refuses (a folder that does not exist).
#include <windows.h>
// After windows.h, which they build on.
#include <gtest/gtest.h>
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <strmif.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture/local_camera.h"
#include "capture/local_camera_win.h"
#include "capture/mf_writer_win.h"
#include "platform/paths.h"

namespace nscwin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Waits for `done` with a bound far beyond any loaded machine's delay.
bool waitFor(const std::function<bool()>& done) {
  // Polls every millisecond instead of waiting on a signal, so it works for any condition the test
  // can read; 30 seconds is the only bound, and after it the caller's ASSERT fails instead of
  // hanging.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Packs two 32-bit halves the way Media Foundation packs frame size and rate: pack(4, 2) is
// 0x0000000400000002, with width 4 in the high half and height 2 in the low.
UINT64 pack(UINT32 high, UINT32 low) {
  return static_cast<UINT64>(high) << 32 | low;
}

// The test objects: COM objects of one interface whose first reference
// the test holds, so that it can check that the source gave back all of
// its own.
class Counted {
 public:
  // The destructor is virtual so that dropCamera can delete a reader or writer through this base.
  virtual ~Counted() = default;
  virtual ULONG refs() const = 0;
};

// The count starts at 1 for the test's own reference, and every QueryInterface or AddRef adds one.
// The last Release deletes the object, so a count of exactly 1 at the end means the code under
// test gave back every reference it took.
template <typename Interface>
class TestObject : public Counted, public Interface {
 public:
  ULONG refs() const override { return refs_.load(); }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    // Answers with the same pointer for its own interface and for IUnknown; any other iid gets
    // E_NOINTERFACE with *out cleared.
    if (iid == __uuidof(Interface) || iid == __uuidof(IUnknown)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  // The decremented value goes into a local before any delete, because refs_ no longer exists once
  // the object has deleted itself.
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// ---------------------------------------------------------------------------
// The camera's controls: IAMCameraControl and IAMVideoProcAmp declare the
// same three methods, so one template serves both, each over its own table.

struct Control {
  // Each field models one way a real control can behave: hasRange and caps decide whether a lock
  // may touch it, canGet and canSet make Get or Set fail, and value and flags are what Get reports
  // and Set overwrites.
  bool hasRange = true;  // GetRange succeeds
  LONG minimum = 0;
  LONG maximum = 255;
  // caps and flags use the automatic = 1 and manual = 2 bits, so 0x3 offers both modes.
  LONG caps = 0x3;  // automatic and manual
  bool canGet = true;
  bool canSet = true;
  LONG value = 0;
  LONG flags = 0x1;  // automatic
};

// What a camera answers for a control it does not have.
const HRESULT kUnsupported = HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED);

template <typename Interface>
class TestControl final : public TestObject<Interface> {
 public:
  // The log is shared by both controls of a fixture, so one vector shows the order of all Sets
  // across the two interfaces.
  TestControl(const char* name, std::vector<std::string>* log)
      : name_(name), log_(log) {}

  // Public so that each test can script the controls directly before the camera starts.
  std::map<LONG, Control> controls;  // by property; others are unsupported

  // Reports step 1 and the minimum as the default; between scripted controls only the minimum,
  // maximum and caps differ.
  HRESULT STDMETHODCALLTYPE GetRange(LONG property, LONG* minimum,
                                     LONG* maximum, LONG* step, LONG* byDefault,
                                     LONG* caps) override {
    const Control* c = find(property);
    if (c == nullptr || !c->hasRange) return kUnsupported;
    *minimum = c->minimum;
    *maximum = c->maximum;
    *step = 1;
    *byDefault = c->minimum;
    *caps = c->caps;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Set(LONG property, LONG value,
                                LONG flags) override {
    // Logs before checking, so a refused Set still appears as "name property value flags", such as
    // "cam 6 40 2"; the tests rely on this to see that a refused set was tried.
    log_->push_back(std::string(name_) + " " + std::to_string(property) + " " +
                    std::to_string(value) + " " + std::to_string(flags));
    Control* c = find(property);
    // A missing control fails here with E_FAIL, unlike Get and GetRange, which answer
    // kUnsupported.
    if (c == nullptr || !c->canSet) return E_FAIL;
    c->value = value;
    c->flags = flags;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Get(LONG property, LONG* value,
                                LONG* flags) override {
    const Control* c = find(property);
    // A control with canGet false fails the Get but keeps its range, so the lock sees a control it
    // could set but has no present value for.
    if (c == nullptr || !c->canGet) return kUnsupported;
    *value = c->value;
    *flags = c->flags;
    return S_OK;
  }

 private:
  // Returns a pointer into the map, so Set changes the scripted control in place and later Gets
  // see the new value and flags.
  Control* find(LONG property) {
    auto it = controls.find(property);
    return it == controls.end() ? nullptr : &it->second;
  }

  const char* name_;
  std::vector<std::string>* log_;
};

using TestCameraControl = TestControl<IAMCameraControl>;
using TestVideoProcAmp = TestControl<IAMVideoProcAmp>;

// ---------------------------------------------------------------------------
// The camera's source reader.

// A format as the reader reports it; missing attributes are left out.
struct Format {
  // Each attribute is optional so that GetCurrentMediaType can omit it entirely; this shows how
  // the camera copes with a type that lacks size, stride or rate.
  std::optional<UINT64> frameSize;
  std::optional<INT32> stride;
  std::optional<UINT64> frameRate;
};

// One answer of ReadSample.
struct Read {
  HRESULT hr = S_OK;
  DWORD flags = 0;
  LONGLONG time = 0;
  // When left empty, ReadSample returns no sample, only the flags, the time and hr.
  std::optional<Bytes> pixels;    // a sample with these bytes
  std::optional<Format> newType;  // the current type from this read on
  // Takes effect together with newType: from that read on, SetCurrentMediaType refuses 32-bit RGB
  // and the camera has to keep its old format.
  bool refuseRgb32 = false;       // with newType: 32-bit RGB is refused
};

class TestReader final : public TestObject<IMFSourceReader> {
 public:
  // Either control pointer may be null, and GetServiceForStream then reports that interface as
  // missing.
  TestReader(Format format, TestCameraControl* camera, TestVideoProcAmp* amp)
      : format_(std::move(format)), camera_(camera), amp_(amp) {}
  ~TestReader() override {
    // Drops the reference kept for each handed-out sample; these samples come from Media
    // Foundation and are not counted by the test.
    for (IMFSample* sample : handedOut_) sample->Release();
  }

  // ReadSample and SetCurrentMediaType use it under mutex_; tests also set it directly while no
  // read is running.
  bool refuseRgb32 = false;

  // Appends one answer and wakes a ReadSample that is waiting on changed_, so answers are consumed
  // strictly in push order.
  void push(Read read) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_.push_back(std::move(read));
    changed_.notify_all();
  }
  // Reads answered from the script so far.
  int consumed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return consumed_;
  }
  // The samples handed out, in order (kept alive for identity checks).
  std::vector<IMFSample*> handedOut() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handedOut_;
  }

  HRESULT STDMETHODCALLTYPE GetStreamSelection(DWORD, WINBOOL*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE SetStreamSelection(DWORD, WINBOOL) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetNativeMediaType(DWORD, DWORD,
                                               IMFMediaType**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCurrentMediaType(DWORD index,
                                                IMFMediaType** type) override {
    // Only the first video stream exists; any other index fails, as it would for a missing stream.
    if (index != static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM)) {
      return MF_E_INVALIDSTREAMNUMBER;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Builds a new media type on each call, always 32-bit RGB video, and adds only the attributes
    // the current Format has; the caller owns the returned reference.
    HRESULT hr = MFCreateMediaType(type);
    if (FAILED(hr)) return hr;
    (*type)->SetGUID(MF_MT_MAJOR_TYPE, MFMediaType_Video);
    (*type)->SetGUID(MF_MT_SUBTYPE, MFVideoFormat_RGB32);
    if (format_.frameSize)
      (*type)->SetUINT64(MF_MT_FRAME_SIZE, *format_.frameSize);
    // A negative stride such as -16 is stored through the cast as its two's complement bits, which
    // is how Media Foundation carries a bottom-up stride in a UINT32.
    if (format_.stride) {
      (*type)->SetUINT32(MF_MT_DEFAULT_STRIDE,
                         static_cast<UINT32>(*format_.stride));
    }
    if (format_.frameRate)
      (*type)->SetUINT64(MF_MT_FRAME_RATE, *format_.frameRate);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentMediaType(DWORD index, DWORD*,
                                                IMFMediaType* type) override {
    if (index != static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM)) {
      return MF_E_INVALIDSTREAMNUMBER;
    }
    // Reads the subtype before taking the lock; a type without a subtype leaves GUID_NULL and is
    // refused.
    GUID subtype = GUID_NULL;
    type->GetGUID(MF_MT_SUBTYPE, &subtype);
    std::lock_guard<std::mutex> lock(mutex_);
    // Accepts only 32-bit RGB, and only while refuseRgb32 is false. The type is not stored, so
    // GetCurrentMediaType goes on reporting format_.
    if (subtype != MFVideoFormat_RGB32 || refuseRgb32) {
      return MF_E_INVALIDMEDIATYPE;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetCurrentPosition(REFGUID,
                                               REFPROPVARIANT) override {
    return E_NOTIMPL;
  }
  // Blocks as a camera does: a scripted answer, or after a short wait a
  // stream tick without a sample.
  HRESULT STDMETHODCALLTYPE ReadSample(DWORD index, DWORD control, DWORD*,
                                       DWORD* flags, LONGLONG* time,
                                       IMFSample** sample) override {
    // The capture thread must read synchronously from the first video stream and pass no control
    // flags.
    EXPECT_EQ(index, static_cast<DWORD>(MF_SOURCE_READER_FIRST_VIDEO_STREAM));
    EXPECT_EQ(control, 0u);
    *flags = 0;
    *time = 0;
    *sample = nullptr;
    std::unique_lock<std::mutex> lock(mutex_);
    // If nothing is scripted within 5 ms, the call returns a stream tick and no sample, as an idle
    // camera would, so a read never blocks for long.
    if (!changed_.wait_for(lock, std::chrono::milliseconds(5),
                           [&] { return !script_.empty(); })) {
      *flags = MF_SOURCE_READERF_STREAMTICK;
      return S_OK;
    }
    // The script entry is taken and the format switched under the lock, so a GetCurrentMediaType
    // after this read sees the new type.
    Read read = std::move(script_.front());
    script_.pop_front();
    if (read.newType) {
      format_ = *read.newType;
      refuseRgb32 = read.refuseRgb32;
    }
    *flags = read.flags;
    *time = read.time;
    // The sample is made even when hr is a failure or the flags mark the end, so tests can check
    // that such a sample never becomes a frame.
    if (read.pixels) *sample = sampleOf(*read.pixels);
    ++consumed_;
    // consumed_ counts every scripted answer, failures included, before the scripted hr is
    // returned.
    return read.hr;
  }
  HRESULT STDMETHODCALLTYPE Flush(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD index, REFGUID service,
                                                REFIID iid,
                                                void** out) override {
    *out = nullptr;
    // Controls are reachable only through the media source with GUID_NULL as the service.
    // QueryInterface adds the reference that TearDown later expects to be given back.
    if (index != static_cast<DWORD>(MF_SOURCE_READER_MEDIASOURCE) ||
        service != GUID_NULL) {
      return E_INVALIDARG;
    }
    if (iid == __uuidof(IAMCameraControl) && camera_ != nullptr) {
      return camera_->QueryInterface(iid, out);
    }
    if (iid == __uuidof(IAMVideoProcAmp) && amp_ != nullptr) {
      return amp_->QueryInterface(iid, out);
    }
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE GetPresentationAttribute(DWORD, REFGUID,
                                                     PROPVARIANT*) override {
    return E_NOTIMPL;
  }

 private:
  // mutex_ held.
  IMFSample* sampleOf(const Bytes& pixels) {
    // Creates a Media Foundation memory buffer the size of the bytes, fills it and sets its
    // current length, so the sample carries exactly pixels.size() bytes.
    IMFMediaBuffer* buffer = nullptr;
    IMFSample* sample = nullptr;
    BYTE* data = nullptr;
    EXPECT_TRUE(SUCCEEDED(
        MFCreateMemoryBuffer(static_cast<DWORD>(pixels.size()), &buffer)));
    EXPECT_TRUE(SUCCEEDED(buffer->Lock(&data, nullptr, nullptr)));
    std::copy(pixels.begin(), pixels.end(), data);
    buffer->Unlock();
    buffer->SetCurrentLength(static_cast<DWORD>(pixels.size()));
    EXPECT_TRUE(SUCCEEDED(MFCreateSample(&sample)));
    sample->AddBuffer(buffer);
    // The sample now holds the buffer, so the local reference is dropped.
    buffer->Release();
    // MFCreateSample gave one reference, which goes to the caller. This second reference is kept
    // in handedOut_ so the test can compare pointers after the caller has released its own.
    sample->AddRef();
    handedOut_.push_back(sample);
    return sample;
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Format format_;
  // Answers not yet read; consumed_ counts the ones already read.
  std::deque<Read> script_;
  int consumed_ = 0;
  std::vector<IMFSample*> handedOut_;
  TestCameraControl* camera_;
  TestVideoProcAmp* amp_;
};

// ---------------------------------------------------------------------------
// The sink writer.

struct Written {
  // The writer holds its own reference to this pointer, so tests can check that it received the
  // reader's exact sample.
  IMFSample* sample;
  LONGLONG time;
  // Empty when the sample carried no duration, so a test can tell a zero duration from a missing
  // one.
  std::optional<LONGLONG> duration;
};

class TestWriter final : public TestObject<IMFSinkWriter> {
 public:
  // Chooses which step of set-up fails: kAddStream makes AddStream fail, kInput makes
  // SetInputMediaType fail and kBegin makes BeginWriting fail; kNothing accepts every step.
  enum class Refuse { kNothing, kAddStream, kInput, kBegin };
  explicit TestWriter(Refuse refuse) : refuse_(refuse) {}
  ~TestWriter() override {
    // The two types and each written sample hold a reference that this writer took, and it is
    // released only here.
    if (output) output->Release();
    if (input) input->Release();
    for (const Written& w : writes_) w.sample->Release();
  }

  IMFMediaType* output = nullptr;  // as given to AddStream
  IMFMediaType* input = nullptr;   // as given to SetInputMediaType
  std::atomic<int> finalized{0};
  // Set when Finalize runs while writing_ is true, that is, while another thread is inside
  // WriteSample.
  std::atomic<bool> overlapped{false};  // Finalize during a WriteSample
  std::atomic<int> lateWrites{0};       // WriteSample after Finalize

  std::vector<Written> writes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_;
  }
  std::size_t writeCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return writes_.size();
  }

  HRESULT STDMETHODCALLTYPE AddStream(IMFMediaType* type,
                                      DWORD* index) override {
    // Fails before keeping the type, so a refused AddStream leaves output null.
    if (refuse_ == Refuse::kAddStream) return MF_E_INVALIDMEDIATYPE;
    type->AddRef();
    output = type;
    *index = kStream;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetInputMediaType(DWORD index, IMFMediaType* type,
                                              IMFAttributes*) override {
    // Only kStream is valid, so a camera that passes 0 instead of the index AddStream returned
    // fails here.
    if (index != kStream) return MF_E_INVALIDSTREAMNUMBER;
    if (refuse_ == Refuse::kInput) return MF_E_INVALIDMEDIATYPE;
    type->AddRef();
    input = type;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE BeginWriting() override {
    return refuse_ == Refuse::kBegin ? E_FAIL : S_OK;
  }
  HRESULT STDMETHODCALLTYPE WriteSample(DWORD index,
                                        IMFSample* sample) override {
    if (index != kStream) return E_UNEXPECTED;
    // Once Finalize has run, every further write is refused and counted;
    // FinalisingNeverMeetsAWrite expects that count to stay at zero.
    if (finalized.load() > 0) {
      ++lateWrites;
      return MF_E_INVALIDREQUEST;
    }
    // The flag covers the whole recording of the write, lock included, so a Finalize inside that
    // window is caught as an overlap.
    writing_.store(true);
    Written w{sample, 0, std::nullopt};
    // The time and duration are read at the moment of writing, so later changes to the sample do
    // not alter what is checked.
    sample->GetSampleTime(&w.time);
    LONGLONG duration = 0;
    if (SUCCEEDED(sample->GetSampleDuration(&duration))) w.duration = duration;
    sample->AddRef();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      writes_.push_back(w);
    }
    writing_.store(false);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SendStreamTick(DWORD, LONGLONG) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PlaceMarker(DWORD, void*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NotifyEndOfSegment(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Flush(DWORD) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Finalize() override {
    // Records an overlap instead of failing, so the test can report it afterwards; finalized
    // counts every call, so a second Finalize would show as 2.
    if (writing_.load()) overlapped.store(true);
    ++finalized;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetServiceForStream(DWORD, REFGUID, REFIID,
                                                void** out) override {
    *out = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetStatistics(DWORD,
                                          MF_SINK_WRITER_STATISTICS*) override {
    return E_NOTIMPL;
  }

  // AddStream hands out this index, and SetInputMediaType and WriteSample refuse any other.
  static constexpr DWORD kStream = 3;  // not 0, so that the index is checked

 private:
  const Refuse refuse_;
  mutable std::mutex mutex_;
  std::vector<Written> writes_;
  // Atomic because WriteSample and Finalize may run on different threads.
  std::atomic<bool> writing_{false};
};

// ---------------------------------------------------------------------------
// The hooks hand out the fixture's objects.

TestReader* nextReader = nullptr;
// Holds the link the camera opened, so a test can check that the device string arrived unchanged.
std::wstring openedLink;
TestWriter* nextWriter = nullptr;

// The hook the camera calls to open its reader. It fails with E_FAIL when no reader is set up,
// which start reports as kMsgCreateDeviceSource; otherwise it hands out a new reference.
long openTestReader(const wchar_t* link, IMFSourceReader** reader) {
  openedLink = link;
  if (nextReader == nullptr) return E_FAIL;
  // The caller gets its own reference, which leaves the fixture's first reference in place for the
  // count check in dropCamera.
  nextReader->AddRef();
  *reader = nextReader;
  return S_OK;
}

// Whether createTestWriter makes the platform's own writer instead.
bool platformWriter = false;

// Follows the same pattern for the writer, but with platformWriter set it asks Media Foundation
// for a real sink writer at `path`.
long createTestWriter(const wchar_t* path, IMFSinkWriter** writer) {
  if (platformWriter) {
    return MFCreateSinkWriterFromURL(path, nullptr, nullptr, writer);
  }
  if (nextWriter == nullptr) return E_FAIL;
  nextWriter->AddRef();
  *writer = nextWriter;
  return S_OK;
}

// The device link passed to start; a test checks that openTestReader receives it as the same wide
// string.
constexpr char kDevice[] = "\\\\?\\usb#test-camera";

// A camera opened on the test's reader, recording through its writers.
constexpr MFCapturePlatform kTestPlatform = {openTestReader, createTestWriter};

// Frames the callback received.
struct Frames {
  // Guards frames, which the capture thread appends to while the test thread counts them.
  std::mutex mutex;
  std::vector<BgraFrame> frames;
  // The callback captures `this`, so a Frames must outlive every camera that uses it. Each test
  // declares it before its MFCapture, so the camera is destroyed first.
  FrameCallback callback() {
    return [this](const BgraFrame& f) {
      std::lock_guard<std::mutex> lock(mutex);
      // Stores a copy of each frame, because the frame passed in need not live past the call.
      frames.push_back(f);
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return frames.size();
  }
};

class LocalCameraWinTest : public testing::Test {
 protected:
  // Each test gets fresh controls that log into sets_; platformWriter is reset because an earlier
  // test may have left it on.
  void SetUp() override {
    camera_ = new TestCameraControl("cam", &sets_);
    amp_ = new TestVideoProcAmp("amp", &sets_);
    platformWriter = false;
  }
  void TearDown() override {
    // dropCamera checks the reader and writer first; after that both controls must be back at the
    // test's single reference.
    dropCamera();
    EXPECT_EQ(camera_->refs(), 1u);
    EXPECT_EQ(amp_->refs(), 1u);
    delete camera_;
    delete amp_;
  }

  // Checks that the source gave back every reference it took to the reader
  // and the writer, and drops them.
  void dropCamera() {
    // The hooks are cleared first, so a later start in the same test fails instead of reaching a
    // deleted object.
    nextReader = nullptr;
    nextWriter = nullptr;
    for (Counted* c : std::initializer_list<Counted*>{reader_, writer_}) {
      if (c != nullptr) {
        // A count other than 1 means the camera still holds a reference or has lost track of one.
        EXPECT_EQ(c->refs(), 1u);
        delete c;
      }
    }
    reader_ = nullptr;
    writer_ = nullptr;
  }

  // Starts `camera` on the test reader, delivering to `frames`.
  void startWithFrames(MFCapture& camera, Frames& frames) {
    // The callback is set before start, so the first frame already reaches it.
    camera.setFrameCallback(frames.callback());
    std::string error;
    ASSERT_TRUE(camera.start(kDevice, &error)) << error;
  }

  // A reader of `format` offering the controls (each unless withheld).
  TestReader* makeReader(Format format, bool offerCamera = true,
                         bool offerAmp = true) {
    // A null control makes GetServiceForStream answer E_NOINTERFACE for that interface.
    reader_ = new TestReader(std::move(format), offerCamera ? camera_ : nullptr,
                             offerAmp ? amp_ : nullptr);
    nextReader = reader_;
    return reader_;
  }
  TestWriter* makeWriter(TestWriter::Refuse refuse) {
    // The earlier writer is deleted without a count check; dropCamera checks only the last one.
    delete writer_;
    writer_ = new TestWriter(refuse);
    nextWriter = writer_;
    return writer_;
  }

  TestCameraControl* camera_ = nullptr;
  TestVideoProcAmp* amp_ = nullptr;
  TestReader* reader_ = nullptr;
  TestWriter* writer_ = nullptr;
  std::vector<std::string> sets_;
};

// Every default test format is 4 x 2 pixels; stride and rate are omitted unless given.
Format format4x2(std::optional<INT32> stride = std::nullopt,
                 std::optional<UINT64> rate = std::nullopt) {
  return {pack(4, 2), stride, rate};
}

// The picture's pixel (x, y) as four distinct bytes.
void pixelOf(int x, int y, int picture, std::uint8_t* out) {
  // The bytes are x, y, the picture number and a constant, so a pixel from the wrong row, column
  // or picture differs from the right one.
  out[0] = static_cast<std::uint8_t>(x);
  out[1] = static_cast<std::uint8_t>(y);
  out[2] = static_cast<std::uint8_t>(picture);
  out[3] = 0xA5;
}

// A camera buffer of a width x height picture with rows `stride` bytes
// apart (negative: the bottom row first); padding bytes are 0xEE.
Bytes cameraBuffer(int width, int height, int stride, int picture) {
  // Example: width 4, height 2 and stride -16 give 32 bytes with picture row 0 at bytes 16..31;
  // stride 20 gives 40 bytes, with bytes 16..19 of each row left at 0xEE.
  const int rowBytes = stride < 0 ? -stride : stride;
  Bytes out(static_cast<std::size_t>(rowBytes) * height, 0xEE);
  for (int y = 0; y < height; ++y) {
    // With a negative stride, picture row y is stored at buffer row height-1-y.
    const int row = stride < 0 ? height - 1 - y : y;
    for (int x = 0; x < width; ++x) {
      pixelOf(x, y, picture,
              &out[static_cast<std::size_t>(row) * rowBytes + x * 4]);
    }
  }
  return out;
}

// The frame the callback should get: packed rows, top row first.
Bytes framePixels(int width, int height, int picture) {
  // width*4 bytes per row with no padding, which is the stride the delivered frames are expected
  // to have (16 for width 4).
  Bytes out(static_cast<std::size_t>(width) * height * 4);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      pixelOf(x, y, picture,
              &out[(static_cast<std::size_t>(y) * width + x) * 4]);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------

TEST_F(LocalCameraWinTest,
       CaptureDeliversTopRowFirstAndRecordsTheCamerasSamples) {
  // The format as the camera reports it, the row distance in its buffers,
  // and how long each recorded sample lasts.
  struct Case {
    const char* name;
    Format format;
    // The row distance in the scripted buffers: the format's own stride when it has a usable one,
    // otherwise 16 (4 pixels times 4 bytes).
    int bufferStride;
    // How long each recorded sample is expected to last, in 100 ns units.
    std::int64_t duration;
    bool withCallback;
  };
  // A missing rate and a rate of 0/1 both lead to 333333, that is 30 frames a second. 25/1 gives
  // 10000000 / 25 = 400000, and 30000/1001 gives 10000000 * 1001 / 30000 = 333666.67, kept as
  // 333666.
  const Case cases[] = {
      {"no stride, no rate", format4x2(), 16, 333333, true},
      {"stride 0, rate 0/1", format4x2(0, pack(0, 1)), 16, 333333, true},
      {"padded rows, 30000/1001", format4x2(20, pack(30000, 1001)), 20, 333666,
       true},
      {"bottom-up, 25/1", format4x2(-16, pack(25, 1)), -16, 400000, true},
      {"no callback", format4x2(std::nullopt, pack(30, 1)), 16, 333333, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a new reader and writer, which dropCamera removes at the end of the
    // iteration.
    TestReader* reader = makeReader(c.format);
    TestWriter* writer = makeWriter(TestWriter::Refuse::kNothing);
    Frames frames;
    MFCapture camera(kTestPlatform);
    if (c.withCallback) camera.setFrameCallback(frames.callback());
    std::string error;
    ASSERT_TRUE(camera.start(kDevice, &error)) << error;
    EXPECT_EQ(openedLink, L"\\\\?\\usb#test-camera");
    ASSERT_TRUE(camera.startRecording(L"capture.mp4", &error)) << error;

    // Output: H.264 at 12 Mbit/s, progressive, the camera's size and rate,
    // square pixels. Input: 32-bit RGB of the same size and rate.
    UINT32 value = 0;
    UINT64 packed = 0;
    GUID subtype = GUID_NULL;
    ASSERT_NE(writer->output, nullptr);
    ASSERT_NE(writer->input, nullptr);
    EXPECT_TRUE(SUCCEEDED(writer->output->GetGUID(MF_MT_SUBTYPE, &subtype)) &&
                subtype == MFVideoFormat_H264);
    EXPECT_TRUE(
        SUCCEEDED(writer->output->GetUINT32(MF_MT_AVG_BITRATE, &value)));
    // The output's average bitrate must be 12 Mbit/s.
    EXPECT_EQ(value, 12000000u);
    EXPECT_TRUE(
        SUCCEEDED(writer->output->GetUINT32(MF_MT_INTERLACE_MODE, &value)));
    EXPECT_EQ(value, static_cast<UINT32>(MFVideoInterlace_Progressive));
    EXPECT_TRUE(SUCCEEDED(
        writer->output->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &packed)));
    EXPECT_EQ(packed, pack(1, 1));
    // The expected rate is recomputed from the duration: 10000000 / 400000 = 25 gives 25/1 and
    // 10000000 / 333333 = 30 gives 30/1. For 333666 this would give 29, so that case compares with
    // 30000/1001 directly.
    const UINT64 rate = pack(static_cast<UINT32>(10000000 / c.duration), 1);
    for (IMFMediaType* type : {writer->output, writer->input}) {
      EXPECT_TRUE(SUCCEEDED(type->GetUINT64(MF_MT_FRAME_SIZE, &packed)));
      EXPECT_EQ(packed, pack(4, 2));
      EXPECT_TRUE(SUCCEEDED(type->GetUINT64(MF_MT_FRAME_RATE, &packed)));
      if (c.duration == 333666) {
        EXPECT_EQ(packed, pack(30000, 1001));
      } else {
        EXPECT_EQ(packed, rate);
      }
    }
    EXPECT_TRUE(SUCCEEDED(writer->input->GetGUID(MF_MT_SUBTYPE, &subtype)) &&
                subtype == MFVideoFormat_RGB32);
    // The writer's input type must carry neither a stride nor a pixel aspect ratio.
    EXPECT_FALSE(
        SUCCEEDED(writer->input->GetUINT32(MF_MT_DEFAULT_STRIDE, &value)));
    EXPECT_FALSE(
        SUCCEEDED(writer->input->GetUINT64(MF_MT_PIXEL_ASPECT_RATIO, &packed)));

    // The camera's clock starts far from 0; recorded times start at 0.
    const LONGLONG base = 50'000'000;
    // The recorded times are these minus base: 0, 333000 and 670000.
    const LONGLONG times[] = {base, base + 333000, base + 670000};
    for (int i = 0; i < 3; ++i) {
      Read read;
      read.time = times[i];
      read.pixels = cameraBuffer(4, 2, c.bufferStride, i);
      reader->push(read);
    }
    // Waits on the writer rather than on the frames, because the no-callback case has no frames.
    ASSERT_TRUE(waitFor([&] { return writer->writeCount() == 3; }));
    // Samples have already been written, so the recording has started and even a zero timeout
    // succeeds.
    EXPECT_TRUE(camera.waitForRecordingStart(0.0));
    // Added after the third write, so the marker falls at the latest recorded time: 670000 / 1e7 =
    // 0.067 seconds.
    camera.addMarker("after three");
    if (c.withCallback) {
      ASSERT_TRUE(waitFor([&] { return frames.count() == 3; }));
    }

    // stopRecording finalizes the writer once and returns the path; a second call returns nothing,
    // and the stop that follows does not finalize again.
    const std::optional<std::wstring> path = camera.stopRecording();
    EXPECT_EQ(path, std::optional<std::wstring>(L"capture.mp4"));
    EXPECT_EQ(writer->finalized.load(), 1);
    EXPECT_FALSE(writer->overlapped.load());
    EXPECT_EQ(camera.stopRecording(), std::nullopt);
    camera.stop();
    EXPECT_EQ(writer->finalized.load(), 1);

    const std::vector<IMFSample*> given = reader->handedOut();
    const std::vector<Written> written = writer->writes();
    ASSERT_EQ(written.size(), 3u);
    ASSERT_EQ(given.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      // The writer receives the reader's own sample objects, not copies, with only the time and
      // duration rewritten.
      EXPECT_EQ(written[i].sample, given[i]) << "the camera's own sample";
      EXPECT_EQ(written[i].time, times[i] - base);
      EXPECT_EQ(written[i].duration, std::optional<LONGLONG>(c.duration));
    }
    const std::vector<CaptureMarker> markers = camera.takeMarkers();
    ASSERT_EQ(markers.size(), 1u);
    EXPECT_DOUBLE_EQ(markers[0].seconds, 0.067);

    if (c.withCallback) {
      ASSERT_EQ(frames.frames.size(), 3u);
      for (int i = 0; i < 3; ++i) {
        const BgraFrame& f = frames.frames[i];
        EXPECT_EQ(f.width, 4);
        EXPECT_EQ(f.height, 2);
        // The stride is 16 in every case, even for padded (20) and bottom-up (-16) buffers,
        // because frames are repacked with the top row first.
        EXPECT_EQ(f.stride, 16);
        EXPECT_EQ(f.pixels, framePixels(4, 2, i));
        // The frame timestamp is the camera's raw time in seconds, for example 50000000 / 1e7 =
        // 5.0, not the zero-based recorded time.
        EXPECT_DOUBLE_EQ(f.timestamp, static_cast<double>(times[i]) / 1e7);
      }
    }
    // Checks that the camera gave back the reader and writer before the next case builds new ones.
    dropCamera();
  }
}

TEST_F(LocalCameraWinTest, AFormatChangeIsFollowedOrTheOldFormatKept) {
  TestReader* reader = makeReader(format4x2());
  Frames frames;
  MFCapture camera(kTestPlatform);
  startWithFrames(camera, frames);

  Read first;
  first.time = 1;
  first.pixels = cameraBuffer(4, 2, 16, 0);
  reader->push(first);
  // The camera switches to 2 x 3 with padded rows.
  Read changed;
  changed.time = 2;
  changed.flags = MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED;
  // 2 x 3 with stride 12: each row has 8 bytes of pixels and 4 of padding, 36 bytes per buffer.
  changed.newType = Format{pack(2, 3), 12, pack(15, 1)};
  changed.pixels = cameraBuffer(2, 3, 12, 1);
  reader->push(changed);
  // Then to a type that refuses 32-bit RGB: the 2 x 3 format stays.
  Read refused;
  refused.time = 3;
  refused.flags = MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED;
  // The new type comes with refuseRgb32, so renegotiation fails and the 2 x 3 format must be kept
  // for this sample and the ones after it.
  refused.newType = Format{pack(8, 8), std::nullopt, std::nullopt};
  refused.refuseRgb32 = true;
  refused.pixels = cameraBuffer(2, 3, 12, 2);
  reader->push(refused);
  // A sample too small for the format gives no frame; the next one does.
  Read tooSmall;
  tooSmall.time = 4;
  // 10 bytes is less than the 36 that a 2 x 3 buffer with stride 12 needs, so this sample gives no
  // frame.
  tooSmall.pixels = Bytes(10, 0);
  reader->push(tooSmall);
  Read last;
  last.time = 5;
  last.pixels = cameraBuffer(2, 3, 12, 3);
  reader->push(last);

  // Five samples give four frames, pictures 0 to 3; the sample that is too small gives none.
  ASSERT_TRUE(waitFor([&] { return frames.count() == 4; }));
  camera.stop();
  ASSERT_EQ(frames.frames.size(), 4u);
  EXPECT_EQ(frames.frames[0].pixels, framePixels(4, 2, 0));
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(frames.frames[i].width, 2);
    EXPECT_EQ(frames.frames[i].height, 3);
    EXPECT_EQ(frames.frames[i].pixels, framePixels(2, 3, i));
  }
  // 5 / 1e7 = 5e-7 seconds is the time of the last read, which shows that the too-small sample at
  // time 4 was dropped rather than delivered as frame 3.
  EXPECT_DOUBLE_EQ(frames.frames[3].timestamp, 5e-7);
}

TEST_F(LocalCameraWinTest, AFailedOrEndedStreamEndsTheThreadQuietly) {
  struct Case {
    const char* name;
    HRESULT hr;
    DWORD flags;
    const char* reason;
  };
  const Case cases[] = {
      {"read failure", MF_E_HW_MFT_FAILED_START_STREAMING, 0,
       kMsgReadSampleFailed},
      {"end of stream", S_OK, MF_SOURCE_READERF_ENDOFSTREAM,
       kMsgCameraStreamEnded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestReader* reader = makeReader(format4x2());
    Frames frames;
    MFCapture camera(kTestPlatform);
    startWithFrames(camera, frames);
    std::string error;
    Read end;
    end.hr = c.hr;
    end.flags = c.flags;
    end.pixels = cameraBuffer(4, 2, 16, 0);  // delivered with the end
    reader->push(end);
    // The end is reached once the single scripted answer has been read.
    ASSERT_TRUE(waitFor([&] { return reader->consumed() == 1; }));
    // The thread has ended: it reads nothing more, however long we wait
    // for the stop; and the source still counts as started until stop.
    EXPECT_FALSE(camera.start(kDevice, &error));
    EXPECT_EQ(error, kMsgSourceAlreadyStarted);
    std::string reason;
    EXPECT_TRUE(camera.streamEnded(&reason));
    EXPECT_EQ(reason, c.reason);
    Read after;
    after.pixels = cameraBuffer(4, 2, 16, 1);
    // A later answer is pushed to show that the ended thread reads no more; consumed stays at 1.
    reader->push(after);
    camera.stop();
    EXPECT_EQ(reader->consumed(), 1);
    // Neither sample became a frame: not the one that came with the end, nor the one pushed after
    // it.
    EXPECT_EQ(frames.count(), 0u);
    // A new start forgets the end.
    dropCamera();
    makeReader(format4x2());
    ASSERT_TRUE(camera.start(kDevice, &error)) << error;
    // A null reason pointer is accepted.
    EXPECT_FALSE(camera.streamEnded(nullptr));
    camera.stop();
    dropCamera();
  }
}

TEST_F(LocalCameraWinTest, StartAndRecordingRefusals) {
  std::string error;
  {
    // The opening fails, or the reader refuses 32-bit RGB (and is given
    // back by stop).
    MFCapture camera(kTestPlatform);
    // No reader is set up yet, so the open hook fails.
    EXPECT_FALSE(camera.start(kDevice, &error));
    EXPECT_EQ(error, kMsgCreateDeviceSource);
    TestReader* reader = makeReader(format4x2());
    reader->refuseRgb32 = true;
    EXPECT_FALSE(camera.start(kDevice, &error));
    EXPECT_EQ(error, kMsgNegotiateRgb32);
    // The failed start keeps its reference to the reader, 2 counting the test's own, until stop
    // releases it.
    EXPECT_EQ(reader->refs(), 2u);  // held until stop
    camera.stop();
    EXPECT_EQ(reader->refs(), 1u);
    reader->refuseRgb32 = false;
  }

  // nextReader still points at the same reader, which now accepts 32-bit RGB, so this start opens
  // it again.
  MFCapture camera(kTestPlatform);
  ASSERT_TRUE(camera.start(kDevice, &error)) << error;
  EXPECT_FALSE(camera.start(kDevice, &error));
  EXPECT_EQ(error, kMsgSourceAlreadyStarted);

  // A recording with markers, then refusals at each step of the writer's
  // set-up: each one gives the writer back and keeps the markers.
  makeWriter(TestWriter::Refuse::kNothing);
  ASSERT_TRUE(camera.startRecording(L"first.mp4", &error)) << error;
  EXPECT_FALSE(camera.startRecording(L"second.mp4", &error));
  EXPECT_EQ(error, kMsgRecordingRunning);
  camera.addMarker("kept");
  // The marker added during the first recording must survive the refused starts below and come
  // back from takeMarkers.
  EXPECT_EQ(camera.stopRecording(), std::optional<std::wstring>(L"first.mp4"));

  struct Case {
    TestWriter::Refuse refuse;
    const char* message;
  };
  const Case cases[] = {
      {TestWriter::Refuse::kAddStream, kMsgAddStream},
      {TestWriter::Refuse::kInput, kMsgInputRgb32},
      {TestWriter::Refuse::kBegin, kMsgBeginWriting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    TestWriter* writer = makeWriter(c.refuse);
    EXPECT_FALSE(camera.startRecording(L"refused.mp4", &error));
    EXPECT_EQ(error, c.message);
    // A count back at 1 means each refused set-up released the writer before returning.
    EXPECT_EQ(writer->refs(), 1u);
    EXPECT_EQ(camera.stopRecording(), std::nullopt);
  }
  // The platform's own sink writer, in a folder that does not exist.
  platformWriter = true;
  // The path lies in a folder that does not exist, so the real sink writer cannot be created
  // there.
  const std::wstring missing =
      nsc::platform::pathToWide(std::filesystem::temp_directory_path() /
                                "nsc-no-such-folder-4b1e" / "recording.mp4");
  EXPECT_FALSE(camera.startRecording(missing, &error));
  EXPECT_EQ(error, kMsgCreateWriter);
  EXPECT_EQ(camera.stopRecording(), std::nullopt);

  const std::vector<CaptureMarker> markers = camera.takeMarkers();
  ASSERT_EQ(markers.size(), 1u);
  EXPECT_EQ(markers[0].label, "kept");

  camera.stop();
  // After stop, a recording cannot start, and the error must name the camera.
  EXPECT_FALSE(camera.startRecording(L"after-stop.mp4", &error));
  // The source's own text first, then which camera is not running.
  EXPECT_EQ(error.rfind(std::string(kMsgNotStarted) + ": the camera \"", 0), 0u)
      << error;
  // The rfind call above checks the error's prefix; this one checks that the device's name appears
  // in it.
  EXPECT_NE(error.find("test-camera"), std::string::npos) << error;
  EXPECT_EQ(camera.stopRecording(), std::nullopt);
}

TEST_F(LocalCameraWinTest, FinalisingNeverMeetsAWrite) {
  // stopRecording while samples stream, and stop with a recording running.
  for (const bool byStop : {false, true}) {
    SCOPED_TRACE(byStop ? "stop" : "stopRecording");
    TestReader* reader = makeReader(format4x2());
    TestWriter* writer = makeWriter(TestWriter::Refuse::kNothing);
    MFCapture camera(kTestPlatform);
    std::string error;
    ASSERT_TRUE(camera.start(kDevice, &error)) << error;
    ASSERT_TRUE(camera.startRecording(L"streaming.mp4", &error)) << error;
    // No sample has arrived, so the recording has not started and a zero timeout fails.
    EXPECT_FALSE(camera.waitForRecordingStart(0.0));
    // 300 samples, 333333 units apart, keep the capture thread writing while stopRecording or stop
    // runs.
    for (int i = 0; i < 300; ++i) {
      Read read;
      read.time = i * 333333;
      read.pixels = cameraBuffer(4, 2, 16, i);
      reader->push(read);
    }
    // Waits up to 30 seconds for the first write.
    ASSERT_TRUE(camera.waitForRecordingStart(30.0));
    if (!byStop) {
      EXPECT_EQ(camera.stopRecording(),
                std::optional<std::wstring>(L"streaming.mp4"));
    }
    // With byStop the recording is still running here, so stop itself must finalize it.
    camera.stop();
    // Whichever call ends the recording, there is exactly one Finalize, none during a write and no
    // write after it.
    EXPECT_EQ(writer->finalized.load(), 1);
    EXPECT_FALSE(writer->overlapped.load());
    EXPECT_EQ(writer->lateWrites.load(), 0);
    EXPECT_GE(writer->writeCount(), 1u);
    EXPECT_EQ(camera.stopRecording(), std::nullopt);
    dropCamera();
  }
}

TEST(LocalCameraDeviceTest, ACameraThatIsGoneIsRefused) {
  // Wine's MFCreateDeviceSource is a stub that aborts the process.
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version")) {
    GTEST_SKIP() << "Wine has no video capture device source";
  }
  // Default-constructed, so it uses the real Media Foundation device source instead of the test
  // hooks.
  MFCapture camera;
  std::string error;
  // The link names no present camera, and start must fail with the device-source message.
  EXPECT_FALSE(
      camera.start("\\\\?\\usb#vid_0000&pid_0000#gone#{e5323777-f976-4f5b-9b55-"
                   "b94699c46e44}\\global",
                   &error));
  EXPECT_EQ(error, kMsgCreateDeviceSource);
}

// ---------------------------------------------------------------------------
// The camera-control lock and its restore.

constexpr LONG kExposure = CameraControl_Exposure;               // 4
constexpr LONG kFocus = CameraControl_Focus;                     // 6
constexpr LONG kGain = VideoProcAmp_Gain;                        // 9
constexpr LONG kBacklight = VideoProcAmp_BacklightCompensation;  // 8
// The flag bits used in Control.caps and Control.flags, and the last number in each logged Set.
constexpr LONG kAuto = 1;
constexpr LONG kManual = 2;

TEST_F(LocalCameraWinTest, ControlsAreLockedAndRestoredAsSaved) {
  struct Case {
    const char* name;
    // Changes the default controls before the reader is made; null leaves the defaults as they
    // are.
    std::function<void(TestCameraControl*, TestVideoProcAmp*)> setUp;
    bool offerCamera, offerAmp;
    std::vector<std::optional<float>> locks;  // lockCameraControls calls
    std::vector<std::string> lockSets;        // every Set of the locks
    std::vector<std::string> stopSets;        // every Set of stop
  };
  // For level 0.5, exposure is mapped linearly onto its range -13..-1: -13 + 0.5 * 12 = -7, and
  // level 1.0 gives -1. The level is set once by itself and once by the lock, and stop restores -7
  // in manual mode because the lock saved after the level was set.
  const Case cases[] = {
      {"present values, automatic before",
       nullptr,
       true,
       true,
       {std::nullopt},
       {"cam 4 -6 2", "cam 6 40 2", "amp 9 16 2", "amp 8 1 2"},
       {"cam 4 -6 1", "cam 6 40 1", "amp 9 16 1", "amp 8 1 1"}},
      {"an exposure level: exposure from its range, gain and backlight at "
       "their minimum; the level set is what exposure saves",
       nullptr,
       true,
       true,
       {0.5f},
       {"cam 4 -7 2", "cam 4 -7 2", "cam 6 40 2", "amp 9 2 2", "amp 8 0 2"},
       {"cam 4 -7 2", "cam 6 40 1", "amp 9 16 1", "amp 8 1 1"}},
      {"a second lock keeps what the first saved",
       nullptr,
       true,
       true,
       {std::nullopt, 1.0f},
       {"cam 4 -6 2", "cam 6 40 2", "amp 9 16 2", "amp 8 1 2", "cam 4 -1 2",
        "cam 4 -1 2", "cam 6 40 2", "amp 9 2 2", "amp 8 0 2"},
       {"cam 4 -6 1", "cam 6 40 1", "amp 9 16 1", "amp 8 1 1"}},
      {"gain without manual mode is left alone",
       [](TestCameraControl*, TestVideoProcAmp* amp) {
         // Gain that offers only automatic mode is neither locked nor restored.
         amp->controls[kGain].caps = kAuto;
       },
       true,
       true,
       {0.5f},
       {"cam 4 -7 2", "cam 4 -7 2", "cam 6 40 2", "amp 8 0 2"},
       {"cam 4 -7 2", "cam 6 40 1", "amp 8 1 1"}},
      {"unsupported focus and backlight are skipped",
       [](TestCameraControl* cam, TestVideoProcAmp* amp) {
         cam->controls.erase(kFocus);
         amp->controls.erase(kBacklight);
       },
       true,
       true,
       {std::nullopt},
       {"cam 4 -6 2", "amp 9 16 2"},
       {"cam 4 -6 1", "amp 9 16 1"}},
      {"a control that cannot be read is not locked at an invented value",
       [](TestCameraControl* cam, TestVideoProcAmp* amp) {
         // Without a level, an unreadable focus and gain get no Set and no restore.
         cam->controls[kFocus].canGet = false;
         amp->controls[kGain].canGet = false;
       },
       true,
       true,
       {std::nullopt},
       {"cam 4 -6 2", "amp 8 1 2"},
       {"cam 4 -6 1", "amp 8 1 1"}},
      {"with an exposure level an unreadable gain still goes to its minimum",
       [](TestCameraControl*, TestVideoProcAmp* amp) {
         // With a level, an unreadable gain still goes to its minimum of 2, but nothing was saved,
         // so stop does not restore it.
         amp->controls[kGain].canGet = false;
       },
       true,
       true,
       {0.5f},
       {"cam 4 -7 2", "cam 4 -7 2", "cam 6 40 2", "amp 9 2 2", "amp 8 0 2"},
       {"cam 4 -7 2", "cam 6 40 1", "amp 8 1 1"}},
      {"a refused set still saves, and the restore is tried",
       [](TestCameraControl* cam, TestVideoProcAmp*) {
         // The refused focus Set is still logged, its old value is saved and stop tries the
         // restore.
         cam->controls[kFocus].canSet = false;
       },
       true,
       true,
       {std::nullopt},
       {"cam 4 -6 2", "cam 6 40 2", "amp 9 16 2", "amp 8 1 2"},
       {"cam 4 -6 1", "cam 6 40 1", "amp 9 16 1", "amp 8 1 1"}},
      {"no exposure range: the level is skipped, the lock goes on",
       [](TestCameraControl* cam, TestVideoProcAmp*) {
         // Without an exposure range no level is set and exposure is locked at its present -6;
         // gain and backlight still go to their minimum because a level was given.
         cam->controls[kExposure].hasRange = false;
       },
       true,
       true,
       {0.5f},
       {"cam 4 -6 2", "cam 6 40 2", "amp 9 2 2", "amp 8 0 2"},
       {"cam 4 -6 1", "cam 6 40 1", "amp 9 16 1", "amp 8 1 1"}},
      {"a camera without video processing controls",
       nullptr,
       true,
       false,
       {std::nullopt},
       {"cam 4 -6 2", "cam 6 40 2"},
       {"cam 4 -6 1", "cam 6 40 1"}},
      {"a camera without any control interface",
       nullptr,
       false,
       false,
       {0.5f},
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Controls are listed as {hasRange, minimum, maximum, caps, canGet, canSet, value, flags};
    // each starts automatic at a value inside its range.
    camera_->controls = {
        {kExposure, {true, -13, -1, kAuto | kManual, true, true, -6, kAuto}},
        {kFocus, {true, 0, 250, kAuto | kManual, true, true, 40, kAuto}},
    };
    amp_->controls = {
        {kGain, {true, 2, 100, kAuto | kManual, true, true, 16, kAuto}},
        {kBacklight, {true, 0, 2, kAuto | kManual, true, true, 1, kAuto}},
    };
    if (c.setUp) c.setUp(camera_, amp_);
    // Cleared after setUp and before start, so lockSets holds only the Sets made by
    // lockCameraControls.
    sets_.clear();
    makeReader(format4x2(), c.offerCamera, c.offerAmp);
    MFCapture camera(kTestPlatform);
    std::string error;
    ASSERT_TRUE(camera.start(kDevice, &error)) << error;
    for (const std::optional<float>& level : c.locks) {
      // The lock reports success even for a camera without any control interface.
      EXPECT_TRUE(camera.lockCameraControls(level));
    }
    EXPECT_EQ(sets_, c.lockSets);
    sets_.clear();
    camera.stop();
    // Stop puts each saved control back to its saved value and flags, in the order the lock set
    // them.
    EXPECT_EQ(sets_, c.stopSets);
    // The records are cleared: a second stop (and the destructor) restores
    // nothing, even on a reader that is gone.
    sets_.clear();
    // The first stop cleared what was saved, so a second stop sets nothing.
    camera.stop();
    EXPECT_TRUE(sets_.empty());
    dropCamera();
  }
}

TEST_F(LocalCameraWinTest, ARestartedCameraSavesItsSettingsAfresh) {
  camera_->controls = {
      {kFocus, {true, 0, 250, kAuto | kManual, true, true, 40, kAuto}}};
  amp_->controls = {
      {kGain, {true, 2, 100, kAuto | kManual, true, true, 16, kAuto}}};
  makeReader(format4x2());
  MFCapture camera(kTestPlatform);
  std::string error;
  ASSERT_TRUE(camera.start(kDevice, &error)) << error;
  EXPECT_TRUE(camera.lockCameraControls(std::nullopt));
  camera.stop();
  // Between two scans the user sets focus and gain by hand.
  camera_->controls[kFocus].value = 99;
  amp_->controls[kGain].value = 50;
  amp_->controls[kGain].flags = kManual;
  ASSERT_TRUE(camera.start(kDevice, &error)) << error;
  EXPECT_TRUE(camera.lockCameraControls(std::nullopt));
  sets_.clear();
  camera.stop();
  // The second start saved afresh: focus 99 still automatic (1) and gain 50 manual (2); the first
  // run's 40 and 16 are not restored.
  EXPECT_EQ(sets_, (std::vector<std::string>{"cam 6 99 1", "amp 9 50 2"}));
}

TEST_F(LocalCameraWinTest, SetExposureSavesNothing) {
  camera_->controls = {
      {kExposure, {true, -13, -1, kAuto | kManual, true, true, -6, kAuto}}};
  makeReader(format4x2());
  MFCapture camera(kTestPlatform);
  // Nothing happens while the camera is not started.
  camera.setExposure(0.25f);  // not started: nothing
  EXPECT_TRUE(sets_.empty());
  std::string error;
  ASSERT_TRUE(camera.start(kDevice, &error)) << error;
  // 2.0 would give -13 + 2 * 12 = 11, which is clamped to the range's maximum of -1; 0.25 gives
  // -13 + 0.25 * 12 = -10.
  camera.setExposure(2.0f);
  camera.setExposure(0.25f);
  EXPECT_EQ(sets_, (std::vector<std::string>{"cam 4 -1 2", "cam 4 -10 2"}));
  sets_.clear();
  // setExposure saved nothing, so stop has nothing to restore.
  camera.stop();
  EXPECT_TRUE(sets_.empty());
}

}  // namespace
}  // namespace nscwin
