/*
 * Decodes PNG bytes to RGBA through libpng's simplified png_image calls, and encodes RGBA through
 * its callback-based write calls. Decoding reads the header first, so that an oversized image is
 * refused before its pixel buffer is allocated. While encoding, libpng reports errors by a longjmp
 * back into EncodePNG, so the vectors it works with are built before setjmp and the callbacks
 * reach them through WriteState.
 */
#include "resources/png_codec.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <new>

#include <fmt/format.h>

namespace movra::resources {

namespace {

// At four bytes per pixel this limits a decoded buffer to 256 MiB. An image of exactly 8192 x 8192
// still passes.
constexpr uint64_t kMaxPixels = uint64_t{64} << 20;

// Everything libpng's callbacks touch. It lives in the frame that calls setjmp, so a longjmp back
// to it unwinds no C++ object.
struct WriteState {
  std::vector<uint8_t>* out = nullptr;
  char message[160] = {};
};

// The append can throw, and an exception must not travel through libpng's C frames, so bad_alloc
// is turned into a libpng error.
void OnWrite(png_structp png, png_bytep data, size_t length) {
  auto* state = static_cast<WriteState*>(png_get_io_ptr(png));
  bool failed = false;
  try {
    state->out->insert(state->out->end(), data, data + length);
  } catch (const std::bad_alloc&) {
    failed = true;
  }
  // Outside the handler: png_error longjmps, which must not leave a catch block.
  if (failed) png_error(png, "out of memory");
}

// Output goes to memory, so there is nothing to flush.
void OnFlush(png_structp) {}

// libpng requires that an error handler does not return. The message is copied first, cut to 159
// characters if longer, for EncodePNG to report after the jump.
void OnError(png_structp png, png_const_charp message) {
  auto* state = static_cast<WriteState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof(state->message), "%s", message);
  png_longjmp(png, 1);
}

void OnWarning(png_structp, png_const_charp) {}

}  // namespace

core::Result<RgbaImage> DecodePNG(std::span<const uint8_t> data) {
  png_image image;
  // libpng expects a cleared structure with only the version set before reading begins.
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, data.data(), data.size())) {
    auto err = core::Error::New(fmt::format("png: {}", image.message));
    png_image_free(&image);
    return core::Fail(err);
  }
  // Widened to 64 bits before multiplying: in 32 bits, 65536 x 65536 would wrap to 0 and pass.
  if (uint64_t{image.width} * image.height > kMaxPixels) {
    png_image_free(&image);
    return core::Fail(
        fmt::format("png: image of {}x{} pixels is too large", image.width, image.height));
  }
  // Set between the two read calls, this asks libpng to convert whatever the file holds to 8-bit
  // RGBA.
  image.format = PNG_FORMAT_RGBA;
  RgbaImage out(static_cast<int>(image.width), static_cast<int>(image.height));
  // A row stride of 0 means tightly packed rows, which is how pix is laid out.
  if (!png_image_finish_read(&image, nullptr, out.pix.data(), 0, nullptr)) {
    auto err = core::Error::New(fmt::format("png: {}", image.message));
    png_image_free(&image);
    return core::Fail(err);
  }
  return out;
}

core::Result<std::vector<uint8_t>> EncodePNG(const RgbaImage& image) {
  // The signs are checked first so that the casts to size_t cannot turn a negative size into a
  // huge one. A 2 x 3 image has to hold exactly 24 bytes.
  if (image.width <= 0 || image.height <= 0 ||
      image.pix.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return core::Fail(fmt::format("png: invalid image of {}x{} pixels", image.width, image.height));
  }
  std::vector<uint8_t> out;
  // Pointers into image.pix, not copies.
  std::vector<png_const_bytep> rows(static_cast<size_t>(image.height));
  for (int y = 0; y < image.height; ++y) rows[static_cast<size_t>(y)] = image.At(0, y);
  WriteState state;
  state.out = &out;

  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, OnError, OnWarning);
  if (png == nullptr) return core::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    return core::Fail("png: out of memory");
  }
  // Returns 0 when first called; an error in a libpng call below resumes here with 1. png and info
  // are not changed between setjmp and such a jump, so they are still valid to destroy.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return core::Fail(fmt::format("png: {}", state.message));
  }
  png_set_write_fn(png, &state, OnWrite, OnFlush);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_rows(png, const_cast<png_bytepp>(rows.data()), static_cast<png_uint_32>(image.height));
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace movra::resources
