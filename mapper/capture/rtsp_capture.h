// The network camera source: a camera that streams H.264 over RTSP (RTP
// interleaved in the TCP connection), behind the capture-source interface.
//
// A receive thread runs the RTSP client's receive loop. Every access unit
// that arrives advances the source's clock (RTP time since the first unit
// received, in 100-ns units); once the stream's SPS and PPS are known,
// units are decoded for the live frame callback (at most 640 pixels on the
// longer side, only while a callback is set) and, while recording, stored
// unchanged in an MP4 file (no re-encoding). A recording begins with the
// first key frame (IDR) after startRecording; its writer is made on the
// receive thread with the first unit after startRecording. Frames come
// back from the finished file through the recording frame extractor.
//
// The parameter sets come from the client's parameter-set report and from
// the SPS and PPS units an access unit carries: the client reports only
// sets that differ from those the SDP announced, and hands the announced
// ones in front of every key frame. The recording's picture size is the
// SPS's; when the SPS reader cannot read it (scaling lists, for instance),
// the units are decoded while recording and the size is the decoded
// picture's. The decoder is started once for each version of the sets.
//
// How it differs from the local camera (see capture_source.h):
// - start ignores the device identifier; it fails with the RTSP client's
//   message ("tcp connect failed", "DESCRIBE: authentication failed", ...),
//   "rtsp open failed" when the client gave none, "MFStartup failed", or
//   kMsgSourceAlreadyStarted on a source that was started and not stopped.
// - setExposure and lockCameraControls do nothing (true).
// - startRecording fails with the decoder's reason (h264_decoder.h) when
//   the picture size is unknown and the decoder already refused the
//   camera's parameter sets; when it refuses them while a recording waits
//   for its first frame, that recording fails: waitForRecordingStart
//   returns false at once and extractFrameAt fails with the reason.
// - addMarker before the recording's first key frame stamps 0 s.
// - When the stream ends by itself (the camera closed it, the connection
//   failed, more than 10 s without data, a keep-alive refused with 401
//   for another reason than a stale nonce) frames stop and the end is kept
//   with its reason until the next start: streamEnded reports it, and a
//   recording that was running (or started) when it came is cut short:
//   its markers after the end can have no picture, so extractFrameAt on
//   it fails with kMsgStreamEnded and the reason. stop still joins the
//   ended thread.
// - Packets the camera lost (a gap in the RTP sequence) cost the access
//   unit they hit and every unit up to the next IDR unit, in the live
//   picture and the recording alike: the recording holds no damaged
//   picture, only a gap in time. An encoder that restarts at a key frame
//   (a new SSRC, or new sequence numbers) costs nothing, and the clock
//   goes on across it.
//
// Kept across stop and a later start: the parameter sets and frame size,
// the decoder, the frame callback, the last recording's path, the clock
// rate and the clock itself, which goes on from its last value by the
// signed difference between the new stream's first RTP timestamp and the
// old stream's last one.
#ifndef NSC_CAPTURE_RTSP_CAPTURE_H_
#define NSC_CAPTURE_RTSP_CAPTURE_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/capture_source.h"

namespace nscwin {

// start without a message from the RTSP client.
inline constexpr char kMsgRtspOpenFailed[] = "rtsp open failed";
// The stream ended by itself: this text, then one of the reasons below.
inline constexpr char kMsgStreamEnded[] = "the camera's stream ended: ";
inline constexpr char kMsgStreamClosed[] = "the camera closed the connection";
inline constexpr char kMsgStreamFailed[] =
    "the connection to the camera failed";
inline constexpr char kMsgStreamSilent[] =
    "the camera sent nothing for more than 10 s";
inline constexpr char kMsgStreamRefused[] =
    "the camera no longer accepts the credentials";
// The receive thread could not be made.
inline constexpr char kMsgRtspNoThread[] = "could not start the receive thread";

// Live frames are decoded to at most this many pixels on the longer side.
inline constexpr int kRtspLiveMaxDimension = 640;
// Every recorded sample lasts one thirtieth of a second (100-ns units),
// whatever the camera's rate; the samples' times are the true ones.
inline constexpr std::int64_t kRtspSampleDuration = 333333;

class RTSPCapture final : public ICaptureSource {
 public:
  // `url` (rtsp://[user[:password]@]host[:port]/path), and credentials
  // that replace the URL's when not empty. Nothing connects yet.
  RTSPCapture(std::string url, std::string user, std::string password);
  ~RTSPCapture() override;

  bool start(const std::string& deviceId, std::string* error) override;
  void stop() override;
  void setFrameCallback(FrameCallback callback) override;
  void setExposure(float level) override;
  bool lockCameraControls(std::optional<float> exposure) override;
  bool startRecording(const std::wstring& path, std::string* error) override;
  std::optional<std::wstring> stopRecording() override;
  bool waitForRecordingStart(double timeoutSeconds) override;
  void addMarker(const std::string& label) override;
  std::vector<CaptureMarker> takeMarkers() override;
  bool streamEnded(std::string* reason) override;
  bool extractFrameAt(double seconds, int maxDimension, BgraFrame* out,
                      std::string* error) override;

  struct Impl;

 private:
  // The receive thread's body: the client's receive loop, once.
  static void receiveLoop(Impl* impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace nscwin

#endif  // NSC_CAPTURE_RTSP_CAPTURE_H_
