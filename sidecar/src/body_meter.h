// How much of a request body has come, or been promised, against the body's
// limit, followed byte by byte as the HTTP parser reads the body. A chunked
// body counts what its chunks declare, as soon as each size line has come, so
// a body past the limit is refused before its bytes are sent; any other body
// counts its bytes. The framing is read the way the parser reads it: a size
// line (hexadecimal from its start, as strtoul reads it), that many bytes, an
// empty line, and so on to a chunk of size 0 and the lines that end the body.
// A framing line, and the trailer lines together, may be kMaxFramingLine bytes.
// Pure logic: no I/O.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

namespace sidecar {

class BodyMeter {
 public:
  enum class Verdict {
    Reading,    // within the limit so far
    Done,       // a chunked body's last line has passed
    TooLarge,   // declared or sent past the limit
    Malformed,  // framing the parser refuses as well, or a line past kMaxFramingLine
  };
  static constexpr size_t kMaxFramingLine = 4096;

  BodyMeter(uint64_t limit, bool chunked) : limit_(limit), chunked_(chunked) {}

  // The next bytes of the body; answers what the body amounts to so far. Once it
  // is not Reading, the answer stays.
  Verdict feed(std::string_view bytes);
  uint64_t counted() const { return counted_; }  // declared (chunked) or sent so far

 private:
  enum class Stage { Size, Data, DataEnd, Trailer };
  Verdict take_line();

  uint64_t limit_;
  bool chunked_;
  uint64_t counted_ = 0;
  Verdict verdict_ = Verdict::Reading;
  Stage stage_ = Stage::Size;
  uint64_t data_left_ = 0;
  size_t trailer_bytes_ = 0;
  std::string line_;
};

}  // namespace sidecar
