// The live camera preview: the Direct2D presenter that draws camera frames
// letterboxed into the preview control, and the two ends of the frame
// hand-off (capture thread in, wizard thread out).
#include <windows.h>
// After windows.h, which it builds on.
#include <d2d1.h>

#include "wizard/pages.h"
#include "wizard/preview.h"
#include "wizard/shell_win.h"

namespace nscwin {
namespace {

// The render target reports a lost device with this; the target and every
// resource made from it must then be made again.
constexpr HRESULT kRecreateTarget = static_cast<HRESULT>(0x8899000CL);

template <typename T>
void releaseInterface(T** p) {
  if (*p != nullptr) {
    (*p)->Release();
    *p = nullptr;
  }
}

nsc::wizard::PixelSize clientSize(HWND window) {
  RECT rc{};
  if (!GetClientRect(window, &rc)) rc = RECT{};
  return nsc::wizard::renderTargetSize(rc.right - rc.left, rc.bottom - rc.top);
}

D2D1_COLOR_F backgroundColor() {
  const float level = nsc::wizard::kPreviewBackgroundLevel;
  return D2D1::ColorF(level, level, level, 1.0f);
}

}  // namespace

PreviewPresenter::~PreviewPresenter() {
  releaseInterface(&bitmap_);
  releaseInterface(&renderTarget_);
  releaseInterface(&factory_);
}

bool PreviewPresenter::attach(HWND window) {
  target_ = window;
  if (factory_ == nullptr) {
    ID2D1Factory* factory = nullptr;
    const HRESULT hr = D2D1CreateFactory(D2D1_FACTORY_TYPE_SINGLE_THREADED,
                                         __uuidof(ID2D1Factory), nullptr,
                                         reinterpret_cast<void**>(&factory));
    if (FAILED(hr)) {
      releaseInterface(&factory);
      return false;
    }
    factory_ = factory;
  }
  releaseTarget();
  return ensureTarget();
}

bool PreviewPresenter::ensureTarget() {
  if (renderTarget_ != nullptr) return true;
  if (factory_ == nullptr || target_ == nullptr) return false;
  const nsc::wizard::PixelSize size = clientSize(target_);
  ID2D1HwndRenderTarget* renderTarget = nullptr;
  const HRESULT hr = factory_->CreateHwndRenderTarget(
      D2D1::RenderTargetProperties(),
      D2D1::HwndRenderTargetProperties(target_,
                                       D2D1::SizeU(size.width, size.height),
                                       D2D1_PRESENT_OPTIONS_NONE),
      &renderTarget);
  if (FAILED(hr)) {
    releaseInterface(&renderTarget);
    return false;
  }
  renderTarget_ = renderTarget;
  return true;
}

void PreviewPresenter::present(const BgraFrame& frame) {
  if (!ensureTarget()) return;
  // A frame whose stride promises more rows than its bytes hold is shown
  // as no frame: the upload would read past its end.
  const bool drawable = nsc::wizard::framePresentable(frame);
  D2D1_RECT_F destination{};
  if (drawable) {
    const auto width = static_cast<std::uint32_t>(frame.width);
    const auto height = static_cast<std::uint32_t>(frame.height);
    if (bitmap_ == nullptr || bitmapWidth_ != width ||
        bitmapHeight_ != height) {
      releaseInterface(&bitmap_);
      bitmapWidth_ = 0;
      bitmapHeight_ = 0;
      const D2D1_BITMAP_PROPERTIES properties = D2D1::BitmapProperties(
          D2D1::PixelFormat(DXGI_FORMAT_B8G8R8A8_UNORM, D2D1_ALPHA_MODE_IGNORE),
          96.0f, 96.0f);
      ID2D1Bitmap* bitmap = nullptr;
      const HRESULT hr = renderTarget_->CreateBitmap(
          D2D1::SizeU(width, height), nullptr, 0, &properties, &bitmap);
      if (FAILED(hr)) {
        releaseInterface(&bitmap);
        return;
      }
      bitmap_ = bitmap;
      bitmapWidth_ = width;
      bitmapHeight_ = height;
    }
    const D2D1_RECT_U source = D2D1::RectU(0, 0, width, height);
    if (FAILED(bitmap_->CopyFromMemory(&source, frame.pixels.data(),
                                       static_cast<UINT32>(frame.stride))))
      return;
    const D2D1_SIZE_F targetSize = renderTarget_->GetSize();
    nsc::wizard::DrawRect rect;
    nsc::wizard::letterboxRect(targetSize.width, targetSize.height, frame.width,
                               frame.height, &rect);
    destination = D2D1::RectF(rect.left, rect.top, rect.left + rect.width,
                              rect.top + rect.height);
  }
  renderTarget_->BeginDraw();
  renderTarget_->Clear(backgroundColor());
  if (drawable)
    renderTarget_->DrawBitmap(bitmap_, destination, 1.0f,
                              D2D1_BITMAP_INTERPOLATION_MODE_LINEAR, nullptr);
  if (renderTarget_->EndDraw() == kRecreateTarget) releaseTarget();
}

void PreviewPresenter::resize() {
  if (renderTarget_ == nullptr || target_ == nullptr) return;
  const nsc::wizard::PixelSize size = clientSize(target_);
  const D2D1_SIZE_U pixels = D2D1::SizeU(size.width, size.height);
  renderTarget_->Resize(&pixels);
}

void PreviewPresenter::releaseTarget() {
  releaseInterface(&bitmap_);
  releaseInterface(&renderTarget_);
  bitmapWidth_ = 0;
  bitmapHeight_ = 0;
}

void destroyPreviewPresenter(PreviewPresenter* presenter) { delete presenter; }

void onCameraFrame(ScanWindowState* state, const BgraFrame& frame) {
  if (state == nullptr) return;
  if (!state->frames.onCameraFrame(frame,
                                   static_cast<std::uint32_t>(GetTickCount())))
    return;
  // A post that fails keeps the pending mark: no further post until the
  // wizard thread takes a frame.
  PostMessageW(static_cast<HWND>(state->control(nsc::wizard::kMainWindow)),
               nsc::wizard::kMsgFrameReady, 0, 0);
}

void presentLatestFrame(ScanWindowState* state) {
  if (state == nullptr) return;
  BgraFrame frame;
  state->frames.takeLatestFrame(&frame);
  state->camera.frameShown(static_cast<std::uint32_t>(GetTickCount()));
  if (state->preview != nullptr) state->preview->present(frame);
}

}  // namespace nscwin
