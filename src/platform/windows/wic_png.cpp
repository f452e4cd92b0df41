#include "platform/windows/wic_png.h"

#include <windows.h>
// after windows.h
#include <wincodec.h>
#include <wrl/client.h>

#include <limits>

#include "platform/windows/com_scope.h"

namespace qx::platform {
namespace {

using Microsoft::WRL::ComPtr;

// The largest picture decoded: far beyond any icon, and small enough that its size in bytes
// fits the decoder's 32-bit counts.
constexpr UINT kMaxSide = 8192;

}  // namespace

std::optional<RgbaImage> decode_png_wic(std::span<const std::uint8_t> png) {
  if (png.empty() || png.size() > std::numeric_limits<DWORD>::max()) return std::nullopt;
  // For as long as the decoding takes.
  const ComScope com;
  ComPtr<IWICImagingFactory> factory;
  if (FAILED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                IID_PPV_ARGS(&factory)))) {
    return std::nullopt;
  }
  ComPtr<IWICStream> stream;
  if (FAILED(factory->CreateStream(&stream)) ||
      FAILED(stream->InitializeFromMemory(const_cast<BYTE*>(png.data()),
                                          static_cast<DWORD>(png.size())))) {
    return std::nullopt;
  }
  // Only PNG: the stored pictures are PNG, and no other format's decoder is asked to read them.
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  if (FAILED(factory->CreateDecoder(GUID_ContainerFormatPng, nullptr, &decoder)) ||
      FAILED(decoder->Initialize(stream.Get(), WICDecodeMetadataCacheOnDemand)) ||
      FAILED(decoder->GetFrame(0, &frame))) {
    return std::nullopt;
  }
  ComPtr<IWICFormatConverter> converter;
  if (FAILED(factory->CreateFormatConverter(&converter)) ||
      FAILED(converter->Initialize(frame.Get(), GUID_WICPixelFormat32bppRGBA,
                                   WICBitmapDitherTypeNone, nullptr, 0.0,
                                   WICBitmapPaletteTypeCustom))) {
    return std::nullopt;
  }
  UINT width = 0;
  UINT height = 0;
  if (FAILED(converter->GetSize(&width, &height)) || width == 0 || height == 0 ||
      width > kMaxSide || height > kMaxSide) {
    return std::nullopt;
  }
  RgbaImage image;
  image.width = width;
  image.height = height;
  image.pixels.resize(std::size_t{width} * height * 4);
  if (FAILED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.pixels.size()),
                                   image.pixels.data()))) {
    return std::nullopt;
  }
  return image;
}

}  // namespace qx::platform
