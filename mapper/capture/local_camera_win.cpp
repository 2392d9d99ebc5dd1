// Media Foundation twin of the local camera: the device list, the camera
// opened through a source reader that delivers 32-bit RGB, the capture
// thread, the sink writer fed with the camera's samples, and the camera
// controls (IAMCameraControl, IAMVideoProcAmp) the media source offers.
#include <windows.h>
// After windows.h, which they build on.
#include <mfapi.h>
#include <mferror.h>
#include <mfidl.h>
#include <mfreadwrite.h>
#include <strmif.h>

#include <initializer_list>
#include <string>
#include <utility>

#include "base/text.h"
#include "capture/local_camera.h"
#include "capture/local_camera_impl.h"
#include "capture/local_camera_win.h"
#include "capture/mf_writer_win.h"
#include "capture/recording_extractor.h"
#include "capture/recording_media.h"
#include "platform/media.h"

namespace nscwin {
namespace {

// Nulls the pointer after Release so that null checks elsewhere and a second call see nothing to
// release; the destructor and releaseReader rely on this.
template <typename T>
void release(T*& object) {
  if (object != nullptr) {
    object->Release();
    object = nullptr;
  }
}

// A control interface of the reader's media source; null when the camera
// offers none.
template <typename Control>
Control* controlOf(IMFSourceReader* reader) {
  Control* control = nullptr;
  // The interface comes from the reader's media source, not from a stream; a non-null result is a
  // reference the caller must Release.
  if (FAILED(reader->GetServiceForStream(MF_SOURCE_READER_MEDIASOURCE,
                                         GUID_NULL, __uuidof(Control),
                                         reinterpret_cast<void**>(&control)))) {
    return nullptr;
  }
  return control;
}

// Exposure to `level` of its range, in manual mode; failures are silent.
void setExposureLevel(IAMCameraControl* camera, float level) {
  LONG minimum = 0, maximum = 0, step = 0, byDefault = 0, caps = 0;
  // With no readable range the exposure is left as it is; the result of Set is not checked either.
  if (FAILED(camera->GetRange(CameraControl_Exposure, &minimum, &maximum, &step,
                              &byDefault, &caps))) {
    return;
  }
  camera->Set(CameraControl_Exposure,
              nsc::exposureControlValue(minimum, maximum, level),
              CameraControl_Flags_Manual);
}

// Fixes one camera control at its present value in manual mode, keeping
// the prior setting once.
void lockCameraControlProperty(IAMCameraControl* camera, long property,
                               SavedCameraProperty* saved) {
  LONG value = 0, flags = 0;
  // An unreadable control is neither saved nor changed.
  if (FAILED(camera->Get(property, &value, &flags))) return;
  // Only the first lock remembers the setting, so repeated locks keep the earliest value and mode
  // for restoreCameraControls.
  if (!saved->saved) *saved = {value, flags, true};
  camera->Set(property, value, CameraControl_Flags_Manual);
}

// Sets each control whose prior setting was saved back to it.
template <typename Control>
void restoreControls(
    IMFSourceReader* reader,
    std::initializer_list<std::pair<long, const SavedCameraProperty*>> saved) {
  Control* control = controlOf<Control>(reader);
  if (control == nullptr) return;
  for (const auto& [property, prior] : saved) {
    // Each saved control gets back its value with its old flags, so a control that was automatic
    // becomes automatic again; unsaved controls are not touched.
    if (prior->saved) control->Set(property, prior->value, prior->flags);
  }
  control->Release();
}

// The UTF-16 form of a UTF-8 text; empty when it cannot be converted.
std::wstring utf16Of(const std::string& text) {
  if (text.empty()) return {};
  // The first call only measures the UTF-16 length and the second fills the buffer. Invalid UTF-8
  // fails because of MB_ERR_INVALID_CHARS and yields an empty text.
  const int units =
      MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                          static_cast<int>(text.size()), nullptr, 0);
  if (units <= 0) return {};
  std::wstring out(static_cast<std::size_t>(units), L'\0');
  if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(),
                          static_cast<int>(text.size()), out.data(),
                          units) != units) {
    return {};
  }
  return out;
}

// The UTF-8 form of a UTF-16 text; empty when it cannot be converted.
std::string utf8Of(const wchar_t* text) {
  if (text == nullptr || text[0] == L'\0') return {};
  // With length -1 the count includes the terminating NUL, so 1 means an empty text and the resize
  // below drops the NUL.
  const int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1,
                                        nullptr, 0, nullptr, nullptr);
  if (bytes <= 1) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text, -1, out.data(),
                          bytes, nullptr, nullptr) != bytes) {
    return {};
  }
  out.resize(static_cast<std::size_t>(bytes) - 1);
  return out;
}

// An attribute's text as UTF-8; empty when it cannot be read or converted.
std::string stringAttribute(IMFAttributes* attributes, const GUID& key) {
  wchar_t* value = nullptr;
  UINT32 length = 0;
  // GetAllocatedString allocates the text with COM task memory, which is freed after the
  // conversion.
  if (FAILED(attributes->GetAllocatedString(key, &value, &length))) return {};
  std::string out = utf8Of(value);
  CoTaskMemFree(value);
  return out;
}

}  // namespace

// The share is held only while the list is read and is given back on every return path after it
// was acquired. The device array and each IMFActivate in it are released.
bool enumerateVideoDevices(std::vector<CameraDeviceInfo>* out,
                           std::string* error,
                           nsc::platform::MediaFoundationShare& media) {
  out->clear();
  nsc::platform::ComInitGuard com(
      nsc::platform::ComApartment::kApartmentThreaded);
  if (!media.acquire()) {
    return nsc::fail(error, kMsgMfStartupFailed);
  }
  IMFAttributes* attributes = nullptr;
  if (FAILED(MFCreateAttributes(&attributes, 1))) {
    media.release();
    return nsc::fail(error, kMsgCreateAttributes);
  }
  attributes->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                      MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  IMFActivate** devices = nullptr;
  UINT32 count = 0;
  if (FAILED(MFEnumDeviceSources(attributes, &devices, &count))) {
    attributes->Release();
    media.release();
    return nsc::fail(error, kMsgEnumDeviceSources);
  }
  for (UINT32 i = 0; i < count; ++i) {
    CameraDeviceInfo info;
    info.id = stringAttribute(
        devices[i], MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK);
    info.name =
        stringAttribute(devices[i], MF_DEVSOURCE_ATTRIBUTE_FRIENDLY_NAME);
    // A device with no readable link is dropped, which keeps the rule that an id is never empty;
    // it is released whether kept or not.
    if (!info.id.empty()) out->push_back(std::move(info));
    devices[i]->Release();
  }
  CoTaskMemFree(devices);
  attributes->Release();
  media.release();
  return true;
}

// Skipped when the range cannot be read or the property has no manual mode. With an exposure level
// given, gain and backlight go to their minimum; without one they are frozen at their present
// value. If Get fails with a level given, the minimum is still set but nothing is saved, so
// restore leaves the property alone.
void lockVideoProcAmpProperty(IAMVideoProcAmp* amp, long property,
                              SavedCameraProperty* saved, bool exposureGiven) {
  LONG minimum = 0, maximum = 0, step = 0, byDefault = 0, caps = 0;
  if (FAILED(amp->GetRange(property, &minimum, &maximum, &step, &byDefault,
                           &caps)) ||
      (caps & VideoProcAmp_Flags_Manual) == 0) {
    return;
  }
  LONG value = 0, flags = 0;
  const bool read = SUCCEEDED(amp->Get(property, &value, &flags));
  if (read && !saved->saved) *saved = {value, flags, true};
  if (!read && !exposureGiven) return;
  amp->Set(property, exposureGiven ? minimum : value,
           VideoProcAmp_Flags_Manual);
}

// Releases whatever stop left behind; mfStarted makes sure the single share is given back once.
MFCapture::Impl::~Impl() {
  release(writer);
  release(reader);
  if (mfStarted) media().release();
}

bool MFCapture::Impl::openReader(const std::string& id, std::string* error) {
  IMFAttributes* device = nullptr;
  if (FAILED(MFCreateAttributes(&device, 2))) {
    return nsc::fail(error, kMsgCreateAttributes);
  }
  // An id that is not valid UTF-8 becomes an empty link, so opening it fails at the device step.
  const std::wstring link = utf16Of(id);
  device->SetGUID(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE,
                  MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_GUID);
  device->SetString(MF_DEVSOURCE_ATTRIBUTE_SOURCE_TYPE_VIDCAP_SYMBOLIC_LINK,
                    link.c_str());
  // With an injected opener, the device attributes are not used; only the link is passed on.
  if (platform.openReader != nullptr) {
    device->Release();
    IMFSourceReader* opened = nullptr;
    if (FAILED(platform.openReader(link.c_str(), &opened)) ||
        opened == nullptr) {
      return nsc::fail(error, kMsgCreateDeviceSource);
    }
    // On this path the old reader is released only after a new one is open.
    release(reader);
    reader = opened;
  } else {
    IMFMediaSource* source = nullptr;
    if (FAILED(MFCreateDeviceSource(device, &source))) {
      device->Release();
      return nsc::fail(error, kMsgCreateDeviceSource);
    }
    device->Release();
    IMFAttributes* options = nullptr;
    if (FAILED(MFCreateAttributes(&options, 1))) {
      source->Release();
      return nsc::fail(error, kMsgCreateAttributes);
    }
    // The reader converts the camera's native format.
    options->SetUINT32(MF_SOURCE_READER_ENABLE_VIDEO_PROCESSING, 1);
    // On this path the old reader goes first, and a failed creation leaves reader null.
    release(reader);
    const HRESULT made =
        MFCreateSourceReaderFromMediaSource(source, options, &reader);
    options->Release();
    // The reader keeps what it needs of the source.
    source->Release();
    if (FAILED(made) || reader == nullptr) {
      reader = nullptr;
      return nsc::fail(error, kMsgCreateSourceReader);
    }
  }
  // A negotiation failure keeps the new reader, which stop or the next openReader releases.
  if (!negotiate()) return nsc::fail(error, kMsgNegotiateRgb32);
  return true;
}

bool MFCapture::Impl::negotiate() {
  std::int32_t w = 0, h = 0, s = 0;
  std::uint32_t num = 0, den = 0;
  // The reader is negotiated outside the lock. The five fields are then stored together under
  // mutex so that captureLoop copies a consistent set; a failure keeps the previous format.
  if (FAILED(negotiateRgb32(reader, &w, &h, &s, &num, &den))) return false;
  std::lock_guard<std::mutex> lock(mutex);
  width = w;
  height = h;
  stride = s;
  frameRateNum = num;
  frameRateDen = den;
  return true;
}

void MFCapture::Impl::captureLoop() {
  nsc::platform::ComInitGuard com(nsc::platform::ComApartment::kMultithreaded);
  // A start that failed after setting running, or a stop that came first, ends the thread before
  // its first read.
  if (!running.load()) return;
  for (;;) {
    DWORD flags = 0;
    LONGLONG time = 0;
    IMFSample* sample = nullptr;
    // Reads block until the camera delivers; stop's join waits for the read in progress to return.
    const HRESULT hr = reader->ReadSample(MF_SOURCE_READER_FIRST_VIDEO_STREAM,
                                          0, nullptr, &flags, &time, &sample);
    // A failed read or an end of stream records its reason and ends the thread; stop still joins
    // it.
    if (FAILED(hr) || (flags & MF_SOURCE_READERF_ENDOFSTREAM) != 0) {
      release(sample);
      std::lock_guard<std::mutex> lock(mutex);
      endReason = FAILED(hr) ? kMsgReadSampleFailed : kMsgCameraStreamEnded;
      return;
    }
    // A type that cannot be renegotiated keeps the previous format.
    if ((flags & MF_SOURCE_READERF_CURRENTMEDIATYPECHANGED) != 0) negotiate();
    // A read can succeed without a sample; the loop then only checks running and reads again.
    if (sample == nullptr) {
      if (!running.load()) return;
      continue;
    }
    FrameCallback callback;
    std::int32_t w = 0, h = 0, s = 0;
    std::uint32_t num = 0, den = 0;
    {
      // A snapshot under mutex, so the callback and the copy run without the lock held; a callback
      // may call setFrameCallback or addMarker.
      std::lock_guard<std::mutex> lock(mutex);
      lastSampleTime = time;
      callback = frameCallback;
      w = width;
      h = height;
      s = stride;
      num = frameRateNum;
      den = frameRateDen;
    }
    // Frames are skipped until a format with a positive size has been negotiated, and also when
    // there is no callback.
    if (callback && w > 0 && h > 0) {
      IMFMediaBuffer* buffer = nullptr;
      if (SUCCEEDED(sample->ConvertToContiguousBuffer(&buffer))) {
        BYTE* data = nullptr;
        DWORD length = 0;
        BgraFrame frame;
        bool copied = false;
        if (SUCCEEDED(buffer->Lock(&data, nullptr, &length))) {
          copied = copyRgb32Rows(data, length, w, h, s, &frame);
          buffer->Unlock();
        }
        buffer->Release();
        if (copied) {
          frame.timestamp = static_cast<double>(time) /
                            static_cast<double>(nsc::kTicksPerSecond);
          callback(frame);
        }
      }
    }
    if (recording.load()) {
      std::int64_t relative = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        // The first sample written to a recording fixes the base: a first time of 50,000,000 gives
        // 0, and 50,333,333 next gives 333,333.
        if (!timeBaseSet) {
          timeBase = time;
          timeBaseSet = true;
        }
        relative = time - timeBase;
      }
      const std::optional<std::int64_t> duration =
          nsc::localSampleDuration(num, den);
      std::lock_guard<std::mutex> lock(writerMutex);
      // finalizeWriter may have removed the writer after the recording check above; the null check
      // under writerMutex covers that.
      if (writer != nullptr) {
        sample->SetSampleTime(relative);
        if (duration) sample->SetSampleDuration(*duration);
        if (SUCCEEDED(writer->WriteSample(streamIndex, sample))) {
          // Set only on a successful write, so waitForRecordingStart means that data reached the
          // file.
          firstSampleWritten.store(true);
        }
      }
    }
    sample->Release();
    // Checked after each sample, so a stop is noticed once the read in progress returns.
    if (!running.load()) return;
  }
}

bool MFCapture::Impl::openWriter(const std::wstring& path,
                                 IMFSinkWriter** newWriter,
                                 std::uint32_t* newStream, std::string* error) {
  RecordingVideoFormat format;
  {
    // The writer is sized and timed from the format negotiated most recently.
    std::lock_guard<std::mutex> lock(mutex);
    format.width = width;
    format.height = height;
    format.frameRateNum = frameRateNum;
    format.frameRateDen = frameRateDen;
  }
  return openSinkWriter(path, format, nullptr, newWriter, newStream, error,
                        platform.createSinkWriter);
}

void MFCapture::Impl::finalizeWriter() {
  // Waits for a WriteSample in progress; the capture thread finds no writer
  // afterwards.
  std::lock_guard<std::mutex> lock(writerMutex);
  // Nothing to do when no writer is open.
  if (writer == nullptr) return;
  writer->Finalize();
  release(writer);
}

void MFCapture::Impl::restoreCameraControls() {
  // The controls are reached through the reader, which is why stop restores them before releasing
  // it. Clearing the records afterwards lets the next lock save fresh settings.
  if (reader == nullptr) return;
  restoreControls<IAMCameraControl>(reader,
                                    {{CameraControl_Exposure, &savedExposure},
                                     {CameraControl_Focus, &savedFocus}});
  restoreControls<IAMVideoProcAmp>(
      reader, {{VideoProcAmp_Gain, &savedGain},
               {VideoProcAmp_BacklightCompensation, &savedBacklight}});
  savedExposure = {};
  savedFocus = {};
  savedGain = {};
  savedBacklight = {};
}

void MFCapture::Impl::releaseReader() { release(reader); }

void MFCapture::setExposure(float level) {
  // Changes the exposure without saving its prior setting; only lockCameraControls remembers
  // settings for restore.
  if (impl_->reader == nullptr) return;
  if (IAMCameraControl* camera = controlOf<IAMCameraControl>(impl_->reader)) {
    setExposureLevel(camera, level);
    camera->Release();
  }
}

bool MFCapture::lockCameraControls(std::optional<float> exposure) {
  Impl& impl = *impl_;
  // Always returns true, with or without a reader or controls.
  if (impl.reader == nullptr) return true;
  // The level is applied first; the lock that follows then reads that value back and fixes it in
  // manual mode.
  if (exposure) setExposure(*exposure);
  if (IAMCameraControl* camera = controlOf<IAMCameraControl>(impl.reader)) {
    lockCameraControlProperty(camera, CameraControl_Exposure,
                              &impl.savedExposure);
    lockCameraControlProperty(camera, CameraControl_Focus, &impl.savedFocus);
    camera->Release();
  }
  if (IAMVideoProcAmp* amp = controlOf<IAMVideoProcAmp>(impl.reader)) {
    const bool given = exposure.has_value();
    lockVideoProcAmpProperty(amp, VideoProcAmp_Gain, &impl.savedGain, given);
    lockVideoProcAmpProperty(amp, VideoProcAmp_BacklightCompensation,
                             &impl.savedBacklight, given);
    amp->Release();
  }
  return true;
}

}  // namespace nscwin
