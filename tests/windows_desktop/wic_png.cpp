/*
 * Decodes PNG bytes with the system's Windows Imaging Component into an image whose rows run top
 * to bottom with red, green, blue and alpha bytes per pixel. Each COM interface sits in a ComRef,
 * so the early returns through fail release everything created so far. The steps run in a fixed
 * order: factory, a stream over the caller's bytes, a decoder checked to be a PNG one, its first
 * frame, a converter to 32-bit BGRA, then a copy whose bytes are swapped into RGBA. Any failure
 * yields no image and an error naming the step and its HRESULT.
 */
#include "wic_png.h"

#include <windows.h>
// after windows.h
#include <fmt/core.h>
#include <wincodec.h>

namespace qx::test {
namespace {

// Holds one COM reference and releases it on destruction; copying is deleted so Release runs once
// per reference. out() is meant to be filled once by a creating call.
template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ~ComRef() {
    if (ptr_ != nullptr) ptr_->Release();
  }
  T** out() { return &ptr_; }
  T* operator->() const { return ptr_; }
  T* get() const { return ptr_; }

 private:
  T* ptr_ = nullptr;
};

// The cast keeps a failing HRESULT, which is negative, printing as eight hex digits with no sign.
WicResult fail(const char* step, HRESULT hr) {
  return {std::nullopt, fmt::format("{} failed: 0x{:08x}", step, static_cast<unsigned>(hr))};
}

}  // namespace

WicResult decode_png_with_wic(std::span<const std::uint8_t> png) {
  // Already initialised in another mode is fine: the factory is free-threaded.
  ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  ComRef<IWICImagingFactory> factory;
  HRESULT hr = ::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                  IID_IWICImagingFactory, reinterpret_cast<void**>(factory.out()));
  if (FAILED(hr)) return fail("CoCreateInstance", hr);
  ComRef<IWICStream> stream;
  if (hr = factory->CreateStream(stream.out()); FAILED(hr)) return fail("CreateStream", hr);
  hr = stream->InitializeFromMemory(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()));
  if (FAILED(hr)) return fail("InitializeFromMemory", hr);
  ComRef<IWICBitmapDecoder> decoder;
  hr = factory->CreateDecoderFromStream(stream.get(), nullptr, WICDecodeMetadataCacheOnDemand,
                                        decoder.out());
  if (FAILED(hr)) return fail("CreateDecoderFromStream", hr);
  GUID container{};
  if (hr = decoder->GetContainerFormat(&container); FAILED(hr)) {
    return fail("GetContainerFormat", hr);
  }
  // The decoder is chosen from the content, so another well-formed image format would decode too;
  // this check refuses it.
  if (container != GUID_ContainerFormatPng) return {std::nullopt, "not decoded as a PNG"};
  ComRef<IWICBitmapFrameDecode> frame;
  if (hr = decoder->GetFrame(0, frame.out()); FAILED(hr)) return fail("GetFrame", hr);
  ComRef<IWICFormatConverter> converter;
  if (hr = factory->CreateFormatConverter(converter.out()); FAILED(hr)) {
    return fail("CreateFormatConverter", hr);
  }
  // Frames in any pixel format come out as 32-bit BGRA, with no dithering and no palette.
  hr = converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA, WICBitmapDitherTypeNone,
                             nullptr, 0.0, WICBitmapPaletteTypeCustom);
  if (FAILED(hr)) return fail("Initialize", hr);
  UINT width = 0;
  UINT height = 0;
  if (hr = converter->GetSize(&width, &height); FAILED(hr)) return fail("GetSize", hr);
  // The buffer size is computed in std::size_t so that it cannot wrap in UINT; a 3 by 2 image
  // needs 3 * 2 * 4 = 24 bytes, and each row is width * 4 bytes.
  DecodedImage image{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4)};
  hr = converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(image.rgba.size()),
                             image.rgba.data());
  if (FAILED(hr)) return fail("CopyPixels", hr);
  // Swapping bytes 0 and 2 of each pixel turns BGRA into RGBA.
  for (std::size_t i = 0; i < image.rgba.size(); i += 4)
    std::swap(image.rgba[i], image.rgba[i + 2]);
  return {std::move(image), {}};
}

}  // namespace qx::test
