/*
 * Wraps zlib's deflate and inflate in gzip mode to write and read a single gzip member over the
 * project's io streams. GzipWriter hands caller data to deflate, and pump moves each filled 64 KiB
 * output chunk to the destination; close drives deflate with Z_FINISH so the trailer gets written.
 * GzipReader sets up inflate on its first read and refills a fixed input buffer from the raw
 * reader whenever zlib has used it up. Each class keeps its first error in err_ and returns it
 * again on later calls. zlibError folds zlib's messages into a few gzip errors.
 */
#include "base/archive/gzip.hpp"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/io/reader.hpp"

namespace zorv::archive {

namespace {

constexpr int kGzipWindow = 15 + 16;  // deflate window of 32 KiB, gzip framing
constexpr std::size_t kOutChunk = 64 * 1024;

// Matches on zlib's message text, not only the code. Unmatched cases keep the message or, when
// zlib gave none, the numeric code: rc -3 with no message yields "flate: corrupt input: -3".
Error zlibError(const z_stream& z, int rc) {
  std::string msg = z.msg != nullptr ? z.msg : "";
  if (rc == Z_MEM_ERROR) return Error::msg("gzip: out of memory");
  if (msg == "incorrect header check" || msg == "unknown compression method" ||
      msg == "invalid window size" || msg == "unknown header flags set" || msg == "header crc mismatch") {
    return Error::msg("gzip: invalid header");
  }
  if (msg == "incorrect data check" || msg == "incorrect length check")
    return Error::msg("gzip: invalid checksum");
  return Error::msg("flate: corrupt input: " + (msg.empty() ? std::to_string(rc) : msg));
}

}  // namespace

struct GzipWriter::State {
  z_stream z{};
  gz_header header{};
  std::vector<std::uint8_t> out = std::vector<std::uint8_t>(kOutChunk);
  // Set only after deflateInit2 succeeds, so the destructor never ends a stream that was never
  // initialized.
  bool ready = false;
};

GzipWriter::GzipWriter(io::Writer& dest) : s_(std::make_unique<State>()), dest_(dest) {
  int rc = deflateInit2(&s_->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY);
  if (rc != Z_OK) {
    err_ = zlibError(s_->z, rc);
    return;
  }
  s_->ready = true;
  // A zero mtime and OS byte 255 keep the clock and platform out of the output. The header lives
  // in State beside the stream because zlib keeps the pointer that deflateSetHeader receives.
  s_->header.time = 0;
  s_->header.os = 255;
  deflateSetHeader(&s_->z, &s_->header);
}

GzipWriter::~GzipWriter() {
  if (s_->ready) deflateEnd(&s_->z);
}

// Each pass gives deflate the whole output buffer and forwards whatever it produced. With Z_FINISH
// it stops only at Z_STREAM_END. Otherwise it stops once all input is consumed and the buffer was
// not filled, because a full buffer may mean deflate still holds pending output.
Status GzipWriter::pump(int flush) {
  z_stream& z = s_->z;
  for (;;) {
    z.next_out = s_->out.data();
    z.avail_out = static_cast<uInt>(s_->out.size());
    int rc = deflate(&z, flush);
    if (rc == Z_STREAM_ERROR) return fail(zlibError(z, rc));
    std::size_t n = s_->out.size() - z.avail_out;
    if (n > 0) ZORV_TRY(dest_.write(std::span<const std::uint8_t>(s_->out.data(), n)));
    if (flush == Z_FINISH ? rc == Z_STREAM_END : (z.avail_in == 0 && z.avail_out != 0)) return ok();
  }
}

Status GzipWriter::write(std::string_view data) {
  if (err_) return fail(*err_);
  if (closed_) return fail("gzip: write after close");
  z_stream& z = s_->z;
  while (!data.empty()) {
    // Chunks of at most 1 GiB keep the count within zlib's uInt avail_in.
    std::size_t take = std::min<std::size_t>(data.size(), 1u << 30);
    // zlib's next_in is not const, but deflate only reads through it.
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(take);
    if (auto st = pump(Z_NO_FLUSH); !st) {
      err_ = st.error();
      return st;
    }
    data.remove_prefix(take);
  }
  return ok();
}

Status GzipWriter::close() {
  if (err_) return fail(*err_);
  if (closed_) return ok();
  // Marked closed before finishing; a failed finish is kept in err_, and every later call returns
  // that error.
  closed_ = true;
  s_->z.next_in = nullptr;
  s_->z.avail_in = 0;
  if (auto st = pump(Z_FINISH); !st) {
    err_ = st.error();
    return st;
  }
  return ok();
}

struct GzipReader::State {
  z_stream z{};
  bool ready = false;
};

GzipReader::GzipReader(io::Reader& raw) : s_(std::make_unique<State>()), raw_(raw) {}

GzipReader::~GzipReader() { close(); }

void GzipReader::close() {
  if (s_->ready) inflateEnd(&s_->z);
  s_->ready = false;
}

// Refills only when zlib has consumed the previous buffer, so no pending input is overwritten.
Status GzipReader::fill() {
  auto n = raw_.read(in_);
  if (!n) return fail(n.error());
  if (*n == 0) {
    // The member is incomplete: nothing at all reads as a plain end.
    return fail(started_ || s_->z.total_in > 0 ? io::ErrUnexpectedEOF() : io::ErrEOF());
  }
  started_ = true;
  s_->z.next_in = in_.data();
  s_->z.avail_in = static_cast<uInt>(*n);
  return ok();
}

Result<std::size_t> GzipReader::read(std::span<std::uint8_t> buf) {
  if (err_) return fail(*err_);
  if (ended_ || buf.empty()) return std::size_t{0};
  z_stream& z = s_->z;
  if (!s_->ready) {
    // close() clears ready; once input has been read, a reader that is no longer ready is refused
    // rather than restarted.
    if (started_) return fail("gzip: reader closed");
    if (int rc = inflateInit2(&z, kGzipWindow); rc != Z_OK) return fail(zlibError(z, rc));
    s_->ready = true;
  }
  for (;;) {
    if (z.avail_in == 0) {
      if (auto st = fill(); !st) {
        err_ = st.error();
        return fail(*err_);
      }
    }
    z.next_out = buf.data();
    z.avail_out = static_cast<uInt>(std::min<std::size_t>(buf.size(), 1u << 30));
    int rc = inflate(&z, Z_NO_FLUSH);
    std::size_t got = std::min<std::size_t>(buf.size(), 1u << 30) - z.avail_out;
    if (rc == Z_STREAM_END) {
      ended_ = true;
      return got;
    }
    // Z_BUF_ERROR only means no progress was possible, so the loop fetches more input instead of
    // failing.
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      err_ = zlibError(z, rc);
      return fail(*err_);
    }
    // A pass that produced nothing loops again rather than returning 0, which callers would read
    // as the end.
    if (got > 0) return got;
  }
}

bool GzipReader::trailingInput() {
  // Input already buffered past the member's end counts as trailing. Otherwise one raw byte is
  // read, and that byte is consumed.
  if (s_->ready && s_->z.avail_in > 0) return true;
  std::array<std::uint8_t, 1> one{};
  auto n = raw_.read(one);
  return !n || *n > 0;
}

}  // namespace zorv::archive
