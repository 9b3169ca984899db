// Images on Windows: the Windows Imaging Component.
//
// What WIC decodes on Windows 10 and 11 without anything added: BMP, PNG,
// ICO, JPEG, GIF, TIFF, JPEG XR and DDS. WebP comes through the WebP Image
// Extension, which Windows 10 (from version 1809) and Windows 11 usually have
// preinstalled; where it is missing, a WebP picture fails like any unreadable
// one.
// WIC has no SVG decoder at all, so SVG is refused here, by its bytes, with an
// error that says so (Linux reads it through librsvg).
#include <windows.h>
// after windows.h
#include <objbase.h>
#include <wincodec.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <string_view>

#include "../../common/image.hpp"
#include "../../common/image_header.hpp"
#include "shell/win32/com.hpp"

namespace shell::image {
namespace {

using win32::Com;

std::string failed(const char* step, HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
  return std::string("image: ") + step + " failed (" + code + ")";
}

// SVG is XML text: after an optional byte-order mark and white space, '<'.
// No picture format WIC reads starts that way.
bool looks_like_markup(const std::vector<unsigned char>& bytes) {
  std::size_t i = 0;
  if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) i = 3;
  while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
  return i < bytes.size() && bytes[i] == '<';
}

// COM on this thread for the length of one call: the caller's thread may be
// any (a worker of the program's, or the event loop's STA).
class ComScope {
 public:
  ComScope() : hr_(CoInitializeEx(nullptr, COINIT_MULTITHREADED)) {}
  ~ComScope() {
    if (SUCCEEDED(hr_)) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  // Already set up in another mode (RPC_E_CHANGED_MODE) is usable as it is.
  bool usable() const { return SUCCEEDED(hr_) || hr_ == RPC_E_CHANGED_MODE; }
  HRESULT result() const { return hr_; }

 private:
  HRESULT hr_;
};

Result<std::vector<unsigned char>> convert(const std::vector<unsigned char>& bytes, int max_px) {
  Com<IWICImagingFactory> factory;
  HRESULT hr = CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER, IID_IWICImagingFactory,
                                reinterpret_cast<void**>(factory.put()));
  if (FAILED(hr)) return fail(failed("starting WIC", hr));

  Com<IWICStream> input;
  if (FAILED(hr = factory->CreateStream(input.put()))) return fail(failed("making a stream", hr));
  // WIC reads the bytes in place; they outlive every object here.
  if (FAILED(hr = input->InitializeFromMemory(const_cast<BYTE*>(bytes.data()), static_cast<DWORD>(bytes.size()))))
    return fail(failed("reading the bytes", hr));
  // The decoder is chosen by the bytes, never by a name or a type the server gave.
  Com<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(input.get(), nullptr, WICDecodeMetadataCacheOnDemand, decoder.put());
  if (hr == WINCODEC_ERR_COMPONENTNOTFOUND) return fail("image: not an image this system reads");
  if (FAILED(hr)) return fail(failed("decoding", hr));
  // The first frame of an animation.
  Com<IWICBitmapFrameDecode> frame;
  if (FAILED(hr = decoder->GetFrame(0, frame.put()))) return fail(failed("decoding the first frame", hr));
  UINT width = 0, height = 0;
  if (FAILED(hr = frame->GetSize(&width, &height))) return fail(failed("reading the size", hr));
  if (width < 1 || height < 1) return fail("image: empty picture");
  // The codec's own word on the size, before any pixel: the header reader's
  // limit holds even where WIC reads a header otherwise.
  if (static_cast<long long>(width) * height > max_picture_pixels)
    return fail("image: the picture is too large (" + std::to_string(width) + " × " + std::to_string(height) + ")");

  Com<IWICBitmapSource> source(Com<IWICBitmapSource>::share(frame.get()));
  const UINT limit = static_cast<UINT>(max_px);
  if (width > limit || height > limit) {
    const Size fitted = fit({static_cast<int>(width), static_cast<int>(height)}, max_px);
    width = static_cast<UINT>(fitted.width);
    height = static_cast<UINT>(fitted.height);
    Com<IWICBitmapScaler> scaler;
    if (FAILED(hr = factory->CreateBitmapScaler(scaler.put()))) return fail(failed("making a scaler", hr));
    if (FAILED(hr = scaler->Initialize(source.get(), width, height, WICBitmapInterpolationModeFant)))
      return fail(failed("scaling", hr));
    source = Com<IWICBitmapSource>::share(scaler.get());
  }
  // One pixel format the PNG encoder takes from any source (palettes, CMYK JPEG...).
  Com<IWICFormatConverter> converter;
  if (FAILED(hr = factory->CreateFormatConverter(converter.put()))) return fail(failed("making a converter", hr));
  if (FAILED(hr = converter->Initialize(source.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone, nullptr,
                                        0.0, WICBitmapPaletteTypeCustom)))
    return fail(failed("converting the pixels", hr));

  Com<IStream> output;
  if (FAILED(hr = CreateStreamOnHGlobal(nullptr, TRUE, output.put()))) return fail(failed("making a stream", hr));
  Com<IWICBitmapEncoder> encoder;
  if (FAILED(hr = factory->CreateEncoder(GUID_ContainerFormatPng, nullptr, encoder.put())))
    return fail(failed("starting the PNG encoder", hr));
  if (FAILED(hr = encoder->Initialize(output.get(), WICBitmapEncoderNoCache))) return fail(failed("encoding", hr));
  Com<IWICBitmapFrameEncode> page;
  if (FAILED(hr = encoder->CreateNewFrame(page.put(), nullptr))) return fail(failed("encoding a frame", hr));
  if (FAILED(hr = page->Initialize(nullptr))) return fail(failed("encoding a frame", hr));
  if (FAILED(hr = page->SetSize(width, height))) return fail(failed("encoding a frame", hr));
  WICPixelFormatGUID format = GUID_WICPixelFormat32bppBGRA;
  if (FAILED(hr = page->SetPixelFormat(&format))) return fail(failed("encoding a frame", hr));
  if (FAILED(hr = page->WriteSource(converter.get(), nullptr))) return fail(failed("encoding the pixels", hr));
  if (FAILED(hr = page->Commit()) || FAILED(hr = encoder->Commit())) return fail(failed("finishing the PNG", hr));

  // The stream's own size: the memory block under it may be larger.
  STATSTG stat{};
  if (FAILED(hr = output->Stat(&stat, STATFLAG_NONAME))) return fail(failed("reading the PNG", hr));
  std::vector<unsigned char> png(static_cast<std::size_t>(stat.cbSize.QuadPart));
  LARGE_INTEGER start{};
  if (FAILED(hr = output->Seek(start, STREAM_SEEK_SET, nullptr))) return fail(failed("reading the PNG", hr));
  ULONG read = 0;
  if (!png.empty() && (FAILED(hr = output->Read(png.data(), static_cast<ULONG>(png.size()), &read)) || read != png.size()))
    return fail(failed("reading the PNG", FAILED(hr) ? hr : E_FAIL));
  return png;
}

}  // namespace

Result<std::vector<unsigned char>> to_png(const std::vector<unsigned char>& bytes, int max_px) {
  if (max_px < 1) return fail("image: no room for the picture");
  if (bytes.empty()) return fail("image: no bytes");
  if (bytes.size() > 0xFFFFFFFFu) return fail("image: too large");
  if (looks_like_markup(bytes)) return fail("image: SVG pictures are not read on Windows (WIC has no SVG decoder)");
  ComScope com;
  if (!com.usable()) return fail(failed("starting COM", com.result()));
  return convert(bytes, max_px);
}

}  // namespace shell::image
