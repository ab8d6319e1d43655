/*
 * Holds a request body to its limit while it is still arriving. For a plain body feed adds up the
 * bytes; for a chunked one it skips data and gathers framing lines, which take_line turns into the
 * next stage or a verdict. Stage, partial line and bytes left in the chunk persist between calls,
 * so pieces may be cut anywhere.
 */
#include "body_meter.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace sidecar {

BodyMeter::Verdict BodyMeter::feed(std::string_view bytes) {
  if (!chunked_) {
    if (verdict_ == Verdict::Reading) {
      counted_ += bytes.size();
      if (counted_ > limit_) verdict_ = Verdict::TooLarge;
    }
    return verdict_;
  }
  while (!bytes.empty() && verdict_ == Verdict::Reading) {
    if (stage_ == Stage::Data) {
      const size_t skipped = size_t(std::min<uint64_t>(data_left_, bytes.size()));
      bytes.remove_prefix(skipped);
      data_left_ -= skipped;
      if (data_left_ == 0) stage_ = Stage::DataEnd;
      continue;
    }
    const size_t nl = bytes.find('\n');
    const size_t taken = nl == std::string_view::npos ? bytes.size() : nl + 1;
    line_.append(bytes.substr(0, taken));
    bytes.remove_prefix(taken);
    // Checked before the newline is looked for, so a line that never ends is refused too.
    if (line_.size() > kMaxFramingLine) verdict_ = Verdict::Malformed;
    else if (line_.back() == '\n') verdict_ = take_line();
  }
  return verdict_;
}

BodyMeter::Verdict BodyMeter::take_line() {
  const std::string line = std::move(line_);
  line_.clear();
  switch (stage_) {
    case Stage::Size: {
      char* end = nullptr;
      const unsigned long size = std::strtoul(line.c_str(), &end, 16);
      if (end == line.c_str() || size == ULONG_MAX) return Verdict::Malformed;
      if (size == 0) {
        stage_ = Stage::Trailer;
        return Verdict::Reading;
      }
      // Reading implies counted_ is at most limit_, so the subtraction cannot wrap, where a sum
      // could. With limit 100 and 60 counted, "28" (40) passes and "29" (41) is TooLarge.
      if (size > limit_ - counted_) return Verdict::TooLarge;
      counted_ += size;
      data_left_ = size;
      stage_ = Stage::Data;
      return Verdict::Reading;
    }
    case Stage::DataEnd:
      stage_ = Stage::Size;
      return Verdict::Reading;
    case Stage::Trailer:
      if (line == "\r\n" || line == "\n") return Verdict::Done;
      trailer_bytes_ += line.size();
      return trailer_bytes_ > kMaxFramingLine ? Verdict::Malformed : Verdict::Reading;
    case Stage::Data:
      break;
  }
  return Verdict::Reading;
}

}  // namespace sidecar
