// Fuzz target: the delta stream decoder over arbitrary bytes as a stream against a small fixed
// base, and an encoding round trip of a file made of the input and that base.
//
// The stream arrives in pieces whose sizes the input picks, and the rebuilt file is capped:
// a stream may say it rebuilds far more than the input's size (copy runs of the base), and
// the output refuses what goes beyond.
#include <algorithm>
#include <cstring>
#include <vector>

#include "delta/stream.h"
#include "fuzz/delta_base.h"
#include "fuzz/workspace.h"

namespace {

constexpr std::size_t kBase = 16384;
constexpr std::size_t kMostOut = std::size_t{4} << 20;

std::span<const std::uint8_t> Base() { return {fuzz::DeltaBase().data(), kBase}; }

class Source final : public DeltaStreamSource {
  public:
    Source(std::span<const std::uint8_t> bytes, std::size_t step) : bytes_(bytes), step_(step) {}
    std::ptrdiff_t Read(std::span<std::uint8_t> out) override {
        const std::size_t n = std::min({out.size(), bytes_.size() - at_, step_});
        std::memcpy(out.data(), bytes_.data() + at_, n);
        at_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

  private:
    std::span<const std::uint8_t> bytes_;
    std::size_t step_;
    std::size_t at_ = 0;
};

class Output final : public DeltaStreamOutput {
  public:
    explicit Output(Copy copy) : copy_(copy) {}
    bool Write(std::span<const std::uint8_t> bytes) override {
        if (bytes.size() > kMostOut - bytes_.size()) return false;
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }
    Copy CopyBase(std::uint64_t offset, std::uint64_t length) override {
        if (offset > kBase || length > kBase - offset) fuzz::Broken("a copy run outside the base");
        if (copy_ != Copy::DONE) return copy_;
        const auto b = Base().subspan(offset, length);
        if (b.size() > kMostOut - bytes_.size()) return Copy::FAILED;
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return copy_;
    }
    std::vector<std::uint8_t> bytes_;

  private:
    Copy copy_;
};

class Sink final : public DeltaStreamSink {
  public:
    bool Write(std::span<const std::uint8_t> bytes) override {
        bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
        return true;
    }
    std::vector<std::uint8_t> bytes_;
};

void Decode(std::span<const std::uint8_t> stream, std::size_t step, DeltaStreamOutput::Copy copy) {
    Source in(stream, step);
    DeltaMemoryBase base(Base());
    Output out(copy);
    DeltaStreamHead head;
    if (DeltaStreamDecode(in, base, out, &head) != DELTA_OK) return;
    if (head.length != out.bytes_.size())
        fuzz::Broken("a stream decodes to another length than its head's");
}

void RoundTrip(std::span<const std::uint8_t> input) {
    // The input in the middle of the base, so that there is something to match on both sides.
    const std::size_t at = input.size() * 37 % kBase;
    std::vector<std::uint8_t> target(Base().begin(),
                                     Base().begin() + static_cast<std::ptrdiff_t>(at));
    target.insert(target.end(), input.begin(), input.end());
    target.insert(target.end(), Base().begin() + static_cast<std::ptrdiff_t>(at), Base().end());
    Sink sink;
    if (DeltaStreamEncode(Base(), target, {}, sink) != DELTA_OK) fuzz::Broken("encoding failed");
    Source in(sink.bytes_, sink.bytes_.size());
    DeltaMemoryBase base(Base());
    Output out(DeltaStreamOutput::Copy::NOT_DONE);
    if (DeltaStreamDecode(in, base, out) != DELTA_OK || out.bytes_ != target)
        fuzz::Broken("an encoded stream does not decode to its file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte: how the stream arrives and how copy runs are answered.
    const std::size_t step = std::size_t{1} << (data[0] & 15);
    const auto copy =
        (data[0] & 16) ? DeltaStreamOutput::Copy::DONE : DeltaStreamOutput::Copy::NOT_DONE;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    Decode(stream, step, copy);
    if (data[0] & 32) RoundTrip(stream);
    return 0;
}
