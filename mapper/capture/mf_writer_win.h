// The Media Foundation sink writer set up for one H.264 video track,
// shared by the Windows twins that record (the recording writer's backend
// and the local camera, which hands the camera's samples to it directly).
// Defined in recording_media_win.cpp; include it from Windows twins only.
#ifndef NSC_CAPTURE_MF_WRITER_WIN_H_
#define NSC_CAPTURE_MF_WRITER_WIN_H_

#include <cstdint>
#include <string>
#include <vector>

#include "capture/recording_media.h"

struct IMFSinkWriter;

namespace nscwin {

// Creates a sink writer at `path` (the container follows from the
// extension), adds the H.264 output stream of `format` (12 Mbit/s
// average, progressive, square pixels; with `sequenceHeader`, the track's
// SPS and PPS instead of the bit rate), sets its input (32-bit RGB, or
// H.264 itself when `sequenceHeader` is given) and begins writing. On
// success `*writer` (the caller releases it) and `*stream` hold the writer
// and the stream's index; on failure nothing is held and the message is
// kMsgCreateWriter, kMsgAddStream, kMsgInputRgb32, kMsgInputH264 or
// kMsgBeginWriting.
// `create`, when given, makes the writer instead of
// MFCreateSinkWriterFromURL (path, writer out; an HRESULT).
bool openSinkWriter(
    const std::wstring& path, const RecordingVideoFormat& format,
    const std::vector<std::uint8_t>* sequenceHeader, IMFSinkWriter** writer,
    std::uint32_t* stream, std::string* error,
    long (*create)(const wchar_t* path, IMFSinkWriter** writer) = nullptr);

}  // namespace nscwin

#endif  // NSC_CAPTURE_MF_WRITER_WIN_H_
