#pragma once

// Test-only: archives laid out by tools other than ours (Debian's python3
// tarfile, the gzip tool), and sources that stream large or counted input
// without holding it.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/io/reader.hpp"

namespace zorv::testing {

enum class TarFormat { Ustar, Pax, Gnu };

struct TarEntry {
  std::string name{};
  std::string content{};
  char type = '0';
  std::string linkName{};
  int mode = 0644;
};

// The entries as python3's tarfile writes them in format, end marker and
// record padding included.
std::string pythonTar(const std::vector<TarEntry>& entries, TarFormat format);
// The header blocks tarfile writes for a regular entry of size bytes (PAX or
// GNU extension headers included), without content.
std::string pythonTarHeader(const std::string& name, std::int64_t size, TarFormat format, char type = '0');
// The same archive written by GNU tar from files with these names and contents.
std::string gnuTar(const std::vector<TarEntry>& files, const std::string& formatFlag);
// One gzip member made by the gzip tool (no name, no time).
std::string gzipTool(const std::string& bytes);

// Runs a tool (absolute path) in dir with the input and returns its standard
// output; the test fails when it does not exit 0.
std::string runTool(const std::string& program, std::vector<std::string> args, const std::string& input,
                    const std::string& dir = "");

// Runs /usr/bin/python3 with the script and input; the test fails when it
// does not exit 0.
std::string runPython(const std::string& script, const std::string& input);

// A stream of segments: literal bytes, or a count of one repeated byte
// produced on the fly.
struct Segment {
  std::string bytes{};
  std::uint64_t repeat = 0;
  std::uint8_t fill = 0;
};

class SegmentReader final : public io::Reader {
 public:
  explicit SegmentReader(std::vector<Segment> segments) : segments_(std::move(segments)) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override;

 private:
  std::vector<Segment> segments_;
  std::size_t index_ = 0;
  std::uint64_t offset_ = 0;
};

// Counts the bytes its callers took from the inner reader.
class CountingReader final : public io::Reader {
 public:
  explicit CountingReader(io::Reader& inner) : inner_(inner) {}
  Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    std::size_t n = ZORV_TRY(inner_.read(buf));
    count += n;
    return n;
  }
  std::uint64_t count = 0;

 private:
  io::Reader& inner_;
};

}  // namespace zorv::testing
