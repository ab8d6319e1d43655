/*
 * Computes the gain matrices that take source channels to voice and device channels. When the
 * source's speaker positions are known, the position-aware cascade is used, either straight onto
 * the device layout or onto a stereo pair; otherwise the rule by channel count applies. The voice
 * path splits the work into source-to-voice and voice-to-device matrices, while the monitor path
 * makes a single source-to-device matrix. Matrices start at zero, so an output that no rule
 * touches stays silent.
 */
#include "native_audio/engine/downmix.h"

#include <algorithm>

namespace native_audio {

using SP = SpeakerPosition;

Downmix Downmix::make_default(std::size_t in, std::size_t out) {
  Downmix m(in, out);
  auto identity = [&](std::size_t k) {
    for (std::size_t i = 0; i < k; ++i) m.set(i, i, 1.0f);
  };
  // Covers 1 to 1 and 2 to 2 or more; on wider devices the outputs after the second stay silent.
  if (in == std::min<std::size_t>(out, 2)) {
    identity(in);
  } else if (in == 1 && out >= 2) {
    m.set(0, 0, 1.0f);
    m.set(1, 0, 1.0f);
  } else if (in == 2 && out == 1) {
    m.set(0, 0, 0.5f);
    m.set(0, 1, 0.5f);
  } else if (in == 4 && out == 1) {
    for (std::size_t i = 0; i < 4; ++i) m.set(0, i, 0.25f);
  } else if (in == 4 && out >= 2) {
    m.set(0, 0, 0.5f);
    m.set(0, 2, 0.5f);
    m.set(1, 1, 0.5f);
    m.set(1, 3, 0.5f);
  } else if (in == 6 && out == 1) {
    // Source channel 3 gets no gain in either six-channel case. The gains are not normalised:
    // full-scale input on the other five channels sums to about 3.41 here.
    m.set(0, 0, kMinus3dB);
    m.set(0, 1, kMinus3dB);
    m.set(0, 2, 1.0f);
    m.set(0, 4, 0.5f);
    m.set(0, 5, 0.5f);
  } else if (in == 6 && out >= 2) {
    m.set(0, 0, 1.0f);
    m.set(0, 2, kMinus3dB);
    m.set(0, 4, kMinus3dB);
    m.set(1, 1, 1.0f);
    m.set(1, 2, kMinus3dB);
    m.set(1, 5, kMinus3dB);
  } else {
    // Other counts pass at most the first two channels straight through, so 3 into 2 keeps
    // channels 0 and 1 and drops channel 2.
    identity(std::min({in, out, std::size_t{2}}));
  }
  return m;
}

namespace layout {
namespace {

std::optional<std::size_t> first_of(std::span<const SpeakerPosition> d, SP code) {
  auto it = std::find(d.begin(), d.end(), code);
  if (it == d.end()) return std::nullopt;
  return static_cast<std::size_t>(it - d.begin());
}

// Source positions when they are known for n channels: declared with matching count, or the
// standard order for an undeclared source of 3 to 8 channels.
std::optional<Positions> source_positions(const SourceLayout& l, std::size_t n) {
  if (l.kind == SourceLayout::Kind::Declared) {
    if (l.positions.size() == n) return l.positions;
    // A declared layout with the wrong count does not fall back to the standard order.
    return std::nullopt;
  }
  if (l.kind == SourceLayout::Kind::Absent && n >= 3 && n <= 8) return standard_channel_order(n);
  return std::nullopt;
}

std::size_t count_known(std::span<const SpeakerPosition> p) {
  return static_cast<std::size_t>(std::count_if(p.begin(), p.end(), [](SP c) { return c != SP::NoPosition; }));
}

}  // namespace

Downmix cascade_matrix(std::span<const SpeakerPosition> S, std::span<const SpeakerPosition> D) {
  const std::size_t n = S.size(), m = D.size();
  Downmix out(n, m);
  auto iL = first_of(D, SP::FrontLeft), iR = first_of(D, SP::FrontRight);
  // Without both front speakers there is nothing to fold onto, and the matrix stays all zero.
  if (!iL || !iR) return out;
  auto iBL = first_of(D, SP::BackLeft), iBR = first_of(D, SP::BackRight);
  auto iSL = first_of(D, SP::SideLeft), iSR = first_of(D, SP::SideRight);
  auto iFLC = first_of(D, SP::FrontLeftOfCenter), iFRC = first_of(D, SP::FrontRightOfCenter);
  auto iC = first_of(D, SP::FrontCenter), iLFE = first_of(D, SP::LowFrequency), iBC = first_of(D, SP::BackCenter);
  // A pair counts only when both of its speakers exist. If just one kind of pair is present, it
  // stands in for the other, so the destinations chosen below are set whenever hasBack or hasSide
  // holds.
  const bool hasBack = iBL && iBR, hasSide = iSL && iSR, hasFront = iFLC && iFRC;
  std::optional<std::size_t> backL = hasBack ? iBL : iSL, backR = hasBack ? iBR : iSR;
  std::optional<std::size_t> sideL = hasSide ? iSL : iBL, sideR = hasSide ? iSR : iBR;

  std::vector<std::vector<std::size_t>> lists(m);
  for (std::size_t c = 0; c < n; ++c) {
    const SP code = S[c];
    const bool left = code == SP::BackLeft || code == SP::SideLeft;
    const bool right = code == SP::BackRight || code == SP::SideRight;
    if (!left && !right) continue;
    if (hasBack || hasSide) {
      const bool back = code == SP::BackLeft || code == SP::BackRight;
      std::optional<std::size_t> dst = back ? (left ? backL : backR) : (left ? sideL : sideR);
      if (dst) lists[*dst].push_back(c);
    } else {
      out.add(left ? *iL : *iR, c, kMinus3dB);
    }
  }
  for (std::size_t d = 0; d < m; ++d) {
    // Surrounds are collected first because the gain depends on how many share a speaker. Back
    // left and side left on a device with only a back pair each enter its back left at 0.707; with
    // both pairs present, each goes to its own speaker at 1.0.
    const float g = lists[d].size() == 1 ? 1.0f : kMinus3dB;
    for (auto c : lists[d]) out.add(d, c, g);
  }
  for (std::size_t c = 0; c < n; ++c) {
    const SP code = S[c];
    switch (code) {
      case SP::BackLeft: case SP::BackRight: case SP::SideLeft: case SP::SideRight: break;
      // Gains are added, not set, because several source channels can meet in one speaker. A 5.1
      // source on stereo gives left = front left + 0.707 centre + 0.316 LFE + 0.707 left surround.
      case SP::FrontLeft: out.add(*iL, c, 1.0f); break;
      case SP::FrontRight: out.add(*iR, c, 1.0f); break;
      case SP::FrontCenter:
        if (iC) out.add(*iC, c, 1.0f);
        else { out.add(*iL, c, kMinus3dB); out.add(*iR, c, kMinus3dB); }
        break;
      case SP::LowFrequency:
        if (iLFE) out.add(*iLFE, c, 1.0f);
        else { out.add(*iL, c, kLfeFold); out.add(*iR, c, kLfeFold); }
        break;
      case SP::FrontLeftOfCenter: case SP::FrontRightOfCenter: {
        const bool isLeft = code == SP::FrontLeftOfCenter;
        if (hasFront) {
          out.add(isLeft ? *iFLC : *iFRC, c, 1.0f);
        } else {
          out.add(isLeft ? *iL : *iR, c, kMinus3dB);
          // Folded as if it sat between its front speaker and the centre. With no centre speaker,
          // that half is split again, so a left-of-centre channel reaches left at 0.707 + 0.5 =
          // 1.207 and right at 0.5.
          if (iC) out.add(*iC, c, kMinus3dB);
          else { out.add(*iL, c, kMinus3dBSquared); out.add(*iR, c, kMinus3dBSquared); }
        }
        break;
      }
      default:  // back centre and channels without a position
        if (iBC) out.add(*iBC, c, 1.0f);
        else if (!hasBack && !hasSide) { out.add(*iL, c, kMinus3dB); out.add(*iR, c, kMinus3dB); }
        else { out.add(*backL, c, kMinus3dB); out.add(*backR, c, kMinus3dB); }
        break;
    }
  }
  return out;
}

std::optional<Downmix> known_layout_stereo_fold(const SourceLayout& l, std::size_t n) {
  if (n <= 2) return std::nullopt;
  auto P = source_positions(l, n);
  if (!P) return std::nullopt;
  if (n == 4) {
    const Positions quadBack = {SP::FrontLeft, SP::FrontRight, SP::BackLeft, SP::BackRight};
    const Positions quadSide = {SP::FrontLeft, SP::FrontRight, SP::SideLeft, SP::SideRight};
    // Plain quad is declined so that callers use the count-based rule, which weights front and
    // rear at 0.5 each instead of 1.0 and 0.707.
    if (*P == quadBack || *P == quadSide) return std::nullopt;
  }
  const Positions stereo = {SP::FrontLeft, SP::FrontRight};
  return cascade_matrix(*P, stereo);
}

Downmix rule0_downmix_placed(std::size_t in, std::size_t out, std::size_t fl, std::size_t fr) {
  Downmix base = Downmix::make_default(in, out);
  // The default matrix is kept when the pair is already 0 and 1, or when it is unusable: out of
  // range, or both on the same channel.
  if (out < 2 || (fl == 0 && fr <= 1) || (fl != 0 && (fl == fr || fl >= out)) || fr >= out) return base;
  Downmix placed(in, out);
  for (std::size_t i = 0; i < in; ++i) {
    // The default rule fills only rows 0 and 1, so moving these two loses nothing. For 2 into 6
    // with the pair at 2 and 3, source 0 feeds output 2 and source 1 feeds output 3.
    placed.set(fl, i, base.at(0, i));
    placed.set(fr, i, base.at(1, i));
  }
  return placed;
}

namespace {
struct ActiveEntry {
  std::size_t device_index;
  SP position;
};
// Keeps each speaker's original device index, since dropping unpositioned slots shifts the list
// positions that become voice channels.
std::vector<ActiveEntry> active_list(const Positions& device) {
  std::vector<ActiveEntry> out;
  const Positions n = normalize_pairs(device);
  for (std::size_t i = 0; i < n.size(); ++i)
    if (n[i] != SP::NoPosition) out.push_back({i, n[i]});
  return out;
}
}  // namespace

VoiceMatrices build_voice_matrices(const SourceLayout& l, std::size_t n, const std::optional<Positions>& device,
                                   std::size_t d, const ResolvedOutput& R) {
  VoiceMatrices vm;
  if (!R.surround_active || !device) {
    if (d >= 2) {
      auto fold = known_layout_stereo_fold(l, n);
      vm.voice_in = fold ? *fold : Downmix::make_default(n, 2);
      vm.voice_out = rule0_downmix_placed(2, d, R.front_left, R.front_right);
    } else {
      Downmix mono = Downmix::make_default(n, 1);
      // The voice stays two channels wide on a mono device: the mix sits in channel 0, and
      // voice_out reads only that one.
      vm.voice_in = Downmix(n, 2);
      for (std::size_t i = 0; i < n; ++i) vm.voice_in.set(0, i, mono.at(0, i));
      vm.voice_out = Downmix(2, 1);
      vm.voice_out.set(0, 0, 1.0f);
    }
    return vm;
  }
  const auto active = active_list(*device);
  const std::size_t v = std::max<std::size_t>(active.size(), 1);
  vm.voice_out = Downmix(v, d);
  // One voice channel per active speaker: active device indices 0, 1, 4 and 5 become voice
  // channels 0 to 3 and are routed back here.
  for (std::size_t i = 0; i < active.size(); ++i)
    if (active[i].device_index < d) vm.voice_out.set(active[i].device_index, i, 1.0f);
  vm.voice_in = Downmix(n, v);
  auto P = source_positions(l, n);
  if (n > 2 && device->size() == d && active.size() != 2 && P) {
    Downmix C = cascade_matrix(*P, *device);
    for (std::size_t i = 0; i < active.size(); ++i)
      for (std::size_t c = 0; c < n; ++c) vm.voice_in.set(i, c, C.at(active[i].device_index, c));
    return vm;
  }
  auto fold = known_layout_stereo_fold(l, n);
  Downmix F = fold ? *fold : Downmix::make_default(n, 2);
  // The stereo result must land on the voice channels that feed the resolved front pair. If either
  // speaker is not active, voice_in stays all zero.
  std::optional<std::size_t> li, ri;
  for (std::size_t i = 0; i < active.size(); ++i) {
    if (!li && active[i].device_index == R.front_left) li = i;
    if (!ri && active[i].device_index == R.front_right) ri = i;
  }
  if (li && ri) {
    for (std::size_t c = 0; c < n; ++c) {
      vm.voice_in.set(*li, c, F.at(0, c));
      vm.voice_in.set(*ri, c, F.at(1, c));
    }
  }
  return vm;
}

Downmix build_monitor_matrix_resolved(const SourceLayout& l, std::size_t n, const std::optional<Positions>& device,
                                      std::size_t d, const ResolvedOutput& R) {
  // Same conditions as the cascade branch in build_voice_matrices, so the two have to change
  // together for monitor and voice to agree.
  if (device && R.surround_active && n > 2 && device->size() == d && count_known(normalize_pairs(*device)) != 2) {
    if (auto P = source_positions(l, n)) return cascade_matrix(*P, *device);
  }
  auto fold = known_layout_stereo_fold(l, n);
  if (d < 2 || !fold) return rule0_downmix_placed(n, d, R.front_left, R.front_right);
  std::size_t lch = R.front_left, rch = R.front_right;
  // An unusable pair falls back to outputs 0 and 1, which exist because d is at least 2 here. A
  // pair of 3 and 3 becomes 0 and 1.
  if (!(lch < d && rch < d && lch != rch)) { lch = 0; rch = 1; }
  Downmix out(n, d);
  for (std::size_t c = 0; c < n; ++c) {
    out.set(lch, c, fold->at(0, c));
    out.set(rch, c, fold->at(1, c));
  }
  return out;
}

}  // namespace layout
}  // namespace native_audio
