#include "rtpnack/emitter.h"

#include <QTimer>
#include <utility>
#include <vector>

#include "rtpnack/generic_nack.h"

namespace quibo::rtpnack {

std::unique_ptr<Emitter> NewEmitter(std::uint32_t senderSSRC, std::uint32_t mediaSSRC,
                                    SendFn sendFn, EmitterOptions opts, const Clock& clock) {
  if (opts.AggWindow <= std::chrono::nanoseconds::zero()) opts.AggWindow = DefaultAggWindow;
  return std::unique_ptr<Emitter>(
      new Emitter(senderSSRC, mediaSSRC, std::move(sendFn), opts, clock));
}

Emitter::Emitter(std::uint32_t senderSSRC, std::uint32_t mediaSSRC, SendFn sendFn,
                 EmitterOptions opts, const Clock& clock)
    : senderSSRC_(senderSSRC),
      sendFn_(std::move(sendFn)),
      aggWindow_(opts.AggWindow),
      requestTTL_(opts.RequestTTL),
      rateCap_(opts.RateCapPerSec),
      burstMin_(opts.BurstSkipMin),
      clock_(&clock),
      mediaSSRC_(mediaSSRC) {}

Emitter::~Emitter() = default;

void Emitter::OnLoss(std::uint32_t mediaSSRC, std::span<const std::uint16_t> seqs) {
  if (seqs.empty()) return;
  const Clock::Steady now = clock_->Now();
  if (mediaSSRC != 0) mediaSSRC_ = mediaSSRC;
  for (std::uint16_t s : seqs) {
    if (pending_.count(s) != 0) continue;
    auto r = requested_.find(s);
    if (r != requested_.end() && now - r->second < requestTTL_) {
      ++supDedup_;
      continue;
    }
    pending_.emplace(s, now);
  }
}

void Emitter::OnArrival(std::uint16_t seq) {
  if (pending_.erase(seq) != 0) ++cancelled_;
}

void Emitter::Run(const ScopePtr& scope) {
  timer_ = std::make_unique<QTimer>();
  timer_->setTimerType(Qt::PreciseTimer);
  auto period = std::chrono::ceil<std::chrono::milliseconds>(aggWindow_);
  timer_->setInterval(std::max(period, std::chrono::milliseconds(1)));
  QObject::connect(timer_.get(), &QTimer::timeout, timer_.get(), [this] { tick(clock_->Now()); });
  scope->Own(timer_.get());
  // On a scope that is already cancelled Own has stopped nothing yet started; keep it stopped.
  if (!scope->Cancelled()) timer_->start();
}

bool Emitter::Running() const { return timer_ != nullptr && timer_->isActive(); }

EmitterStats Emitter::Stats() const {
  EmitterStats s;
  s.NacksEmitted = nacks_;
  s.SeqsRequested = seqs_;
  s.SuppressedByBurst = supBurst_;
  s.SuppressedByRateCap = supRate_;
  s.SuppressedByDedup = supDedup_;
  s.CancelledByReorder = cancelled_;
  s.QueueDepth = pending_.size();
  return s;
}

std::uint64_t Emitter::dropBursts(std::vector<std::uint16_t>& ready) const {
  // Runs of consecutive numbers as [begin, end) index ranges of the sorted list.
  struct run {
    std::size_t begin, end;
  };
  std::vector<run> runs;
  for (std::size_t i = 0; i < ready.size(); ++i) {
    if (i > 0 && ready[i] == static_cast<std::uint16_t>(ready[i - 1] + 1)) {
      runs.back().end = i + 1;
    } else {
      runs.push_back({i, i + 1});
    }
  }
  const auto minLen = static_cast<std::size_t>(burstMin_);
  std::vector<bool> drop(runs.size(), false);
  for (std::size_t r = 0; r < runs.size(); ++r) drop[r] = runs[r].end - runs[r].begin >= minLen;
  // The list is sorted numerically, so a burst across 65535 -> 0 shows up as a first run that
  // starts at 0 and a last run that ends at 65535; judge them as one.
  if (runs.size() > 1 && ready.front() == 0 && ready.back() == 0xFFFF) {
    const std::size_t joined =
        (runs.front().end - runs.front().begin) + (runs.back().end - runs.back().begin);
    if (joined >= minLen) drop.front() = drop.back() = true;
  }
  std::vector<std::uint16_t> kept;
  kept.reserve(ready.size());
  for (std::size_t r = 0; r < runs.size(); ++r) {
    if (drop[r]) continue;
    kept.insert(kept.end(), ready.begin() + static_cast<std::ptrdiff_t>(runs[r].begin),
                ready.begin() + static_cast<std::ptrdiff_t>(runs[r].end));
  }
  const std::uint64_t removed = ready.size() - kept.size();
  ready.swap(kept);
  return removed;
}

void Emitter::gcRequested(Clock::Steady now) {
  const Clock::Steady cutoff = now - 2 * requestTTL_;
  std::erase_if(requested_, [cutoff](const auto& e) { return e.second < cutoff; });
}

void Emitter::tick(Clock::Steady now) {
  if (mediaSSRC_ == 0) return;
  // The map is ordered, so ready comes out sorted numerically.
  std::vector<std::uint16_t> ready;
  for (const auto& [seq, reported] : pending_) {
    if (now - reported >= aggWindow_) ready.push_back(seq);
  }
  if (ready.empty()) return;
  if (burstMin_ > 0) supBurst_ += dropBursts(ready);
  if (ready.empty()) return;
  if (rateCap_ > 0) {
    while (!rateBuf_.empty() && rateBuf_.front() <= now - std::chrono::seconds(1)) {
      rateBuf_.pop_front();
    }
    if (rateBuf_.size() >= static_cast<std::size_t>(rateCap_)) {
      supRate_ += ready.size();
      return;
    }
    rateBuf_.push_back(now);
  }
  auto packet = Encode(senderSSRC_, mediaSSRC_, ready);
  if (!packet) return;
  for (std::uint16_t s : ready) {
    pending_.erase(s);
    requested_[s] = now;
  }
  gcRequested(now);
  if (sendFn_) sendFn_(*packet);
  ++nacks_;
  seqs_ += ready.size();
}

}  // namespace quibo::rtpnack
