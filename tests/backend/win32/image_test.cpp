// Covers through WIC under wine: PNG and JPEG become PNGs of at most 512 px
// that decode again with their colours in place; SVG is refused by name. And
// through the helper process in its job: an ordinary cover converts, one
// declaring a huge picture is refused before its pixels. (Wine takes the
// job's memory and CPU limits and enforces neither; it does kill on close.)
#include <windows.h>
// after windows.h
#include <objbase.h>
#include <wincodec.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "../../../shell/src/common/image.hpp"
#include "../../../shell/tests/images/hostile.hpp"
#include "shell/win32/com.hpp"

namespace {

using Bytes = std::vector<unsigned char>;
using shell::win32::Com;

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(LUMORA_IMAGE_FIXTURES) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A PNG read back through WIC's PNG decoder alone, as 32-bit BGRA rows.
struct Decoded {
  UINT width = 0, height = 0;
  std::vector<BYTE> bgra;
  std::array<int, 3> rgb_at(double fx, double fy) const {
    const UINT x = std::min(width - 1, static_cast<UINT>(fx * width)), y = std::min(height - 1, static_cast<UINT>(fy * height));
    const BYTE* p = &bgra[(y * width + x) * 4];
    return {p[2], p[1], p[0]};
  }
};

void decode_png(const Bytes& png, Decoded& out) {
  ASSERT_GE(png.size(), 8u);
  ASSERT_EQ(Bytes(png.begin(), png.begin() + 8), (Bytes{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'}));
  Com<IWICImagingFactory> factory;
  ASSERT_HRESULT_SUCCEEDED(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                            IID_IWICImagingFactory, reinterpret_cast<void**>(factory.put())));
  Com<IWICStream> stream;
  ASSERT_HRESULT_SUCCEEDED(factory->CreateStream(stream.put()));
  ASSERT_HRESULT_SUCCEEDED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size())));
  Com<IWICBitmapDecoder> decoder;
  ASSERT_HRESULT_SUCCEEDED(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, decoder.put()));
  ASSERT_HRESULT_SUCCEEDED(decoder->Initialize(stream.get(), WICDecodeMetadataCacheOnDemand));
  Com<IWICBitmapFrameDecode> frame;
  ASSERT_HRESULT_SUCCEEDED(decoder->GetFrame(0, frame.put()));
  ASSERT_HRESULT_SUCCEEDED(frame->GetSize(&out.width, &out.height));
  Com<IWICFormatConverter> converter;
  ASSERT_HRESULT_SUCCEEDED(factory->CreateFormatConverter(converter.put()));
  ASSERT_HRESULT_SUCCEEDED(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                                                 nullptr, 0.0, WICBitmapPaletteTypeCustom));
  out.bgra.resize(static_cast<std::size_t>(out.width) * out.height * 4);
  ASSERT_HRESULT_SUCCEEDED(converter->CopyPixels(nullptr, out.width * 4, static_cast<UINT>(out.bgra.size()), out.bgra.data()));
}

bool close_to(std::array<int, 3> got, std::array<int, 3> want) {
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

constexpr std::array<int, 3> red{255, 0, 0}, blue{0, 0, 255};

class CoverImages : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
  void TearDown() override { CoUninitialize(); }
};

TEST_F(CoverImages, PngAndJpegBecomePngsOfAtMost512Px) {
  struct Case {
    const char* file;
    UINT width, height;
  } cases[] = {
      {"wide.png", 4, 2},      // small: kept as it is, never scaled up
      {"photo.jpg", 512, 256}, // 600 × 300
      {"small.gif", 8, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const Bytes input = fixture(c.file);
    ASSERT_FALSE(input.empty());
    // The codec sets COM up for itself on the calling thread (here already done).
    auto png = shell::image::to_png(input, 512);
    ASSERT_TRUE(png) << png.error().message;
    Decoded d;
    decode_png(*png, d);
    if (HasFatalFailure()) return;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_TRUE(close_to(d.rgb_at(0.1, 0.5), red));
    if (c.width > c.height) {
      EXPECT_TRUE(close_to(d.rgb_at(0.9, 0.5), blue));
    }
  }
}

TEST_F(CoverImages, SvgAndWhatIsNoPictureAreRefused) {
  auto svg = shell::image::to_png(fixture("logo.svg"), 512);
  ASSERT_FALSE(svg);
  EXPECT_NE(svg.error().message.find("SVG"), std::string::npos) << svg.error().message;
  const std::string page = "\x89PNG but not really";
  EXPECT_FALSE(shell::image::to_png(Bytes(page.begin(), page.end()), 512));
  EXPECT_FALSE(shell::image::to_png({}, 512));
}

TEST(CoverImagesOffThread, AThreadWithoutComIsSetUpForTheCall) {
  // The program's cover thread never set COM up itself.
  shell::Result<std::vector<unsigned char>> png = shell::fail("not run");
  std::thread([&] { png = shell::image::to_png(fixture("photo.jpg"), 64); }).join();
  ASSERT_TRUE(png) << png.error().message;
  EXPECT_EQ(Bytes(png->begin(), png->begin() + 4), (Bytes{0x89, 'P', 'N', 'G'}));
}

using Clock = std::chrono::steady_clock;

TEST(CoverHelper, PngAndJpegConvertInTheHelperProcess) {
  const struct {
    const char* file;
    UINT width, height;
  } cases[] = {{"wide.png", 4, 2}, {"photo.jpg", 512, 256}};
  shell::StopSignal stop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto png = shell::image::to_png_in_helper(fixture(c.file), 512, stop);
    ASSERT_TRUE(png) << png.error().message;
    ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
    Decoded d;
    decode_png(*png, d);
    CoUninitialize();
    if (HasFatalFailure()) return;
    EXPECT_EQ(d.width, c.width);
    EXPECT_EQ(d.height, c.height);
    EXPECT_TRUE(close_to(d.rgb_at(0.1, 0.5), red));
  }
}

TEST(CoverHelper, APictureDeclaredHugeIsRefusedBeforeItsPixels) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"PNG declaring 30000²", hostile::png(30000, 30000)},
      {"GIF declaring 30000²", hostile::gif(30000, 30000)},
  };
  shell::StopSignal stop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto start = Clock::now();
    auto png = shell::image::to_png_in_helper(c.bytes, 512, stop);
    ASSERT_FALSE(png);
    EXPECT_EQ(png.error().message.find("too long"), std::string::npos) << png.error().message;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
  }
}

// WIC's own check, without the header reader in front: frame 0's size is
// read and refused before any pixel is asked for.
TEST_F(CoverImages, WicRefusesADeclaredHugeFrameBeforeItsPixels) {
  const Bytes huge = hostile::png(30000, 30000);
  const auto start = Clock::now();
  auto png = shell::image::to_png(huge, 512);
  ASSERT_FALSE(png);
  EXPECT_NE(png.error().message.find("30000 × 30000"), std::string::npos) << png.error().message;
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
}

}  // namespace
