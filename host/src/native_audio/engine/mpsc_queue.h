// Unbounded multi-producer single-consumer queue, for messages that must never be refused or make
// their sender wait (the engine messages: 10,000 playback commands in a burst all arrive, in
// order). Producers allocate the nodes; the consumer, which may be the audio thread, never
// allocates, frees, locks or waits: it moves each value out and hands the spent node back on a
// lock-free stack, from which producers reuse (and in the end the queue's owner frees) it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace native_audio {

template <typename T>
class MpscQueue {
 public:
  MpscQueue() {
    Node* stub = new Node;
    head_.store(stub, std::memory_order_relaxed);
    tail_ = stub;
  }
  MpscQueue(const MpscQueue&) = delete;
  MpscQueue& operator=(const MpscQueue&) = delete;
  ~MpscQueue() {
    for (Node* n = tail_; n;) {
      Node* next = n->next.load(std::memory_order_relaxed);
      delete n;
      n = next;
    }
    free_chain(retired_.exchange(nullptr, std::memory_order_acquire));
    free_chain(spares_);
  }

  // Any thread but the audio thread (it may allocate). False only once the queue is closed; the
  // value is then dropped.
  bool push(T value) {
    if (closed_.load(std::memory_order_acquire)) return false;
    Node* n = nullptr;
    {
      std::lock_guard lock(spares_mu_);
      if (!spares_) spares_ = retired_.exchange(nullptr, std::memory_order_acquire);
      if (spares_) {
        n = spares_;
        spares_ = n->spare_next;
      }
    }
    if (!n) n = new Node;
    n->value = std::move(value);  // a reused node only holds a moved-from value: nothing to free
    n->spare_next = nullptr;
    n->next.store(nullptr, std::memory_order_relaxed);
    Node* prev = head_.exchange(n, std::memory_order_acq_rel);
    prev->next.store(n, std::memory_order_release);
    return true;
  }

  // The single consumer: the oldest value, or none. Never allocates, frees, locks or waits. A
  // producer caught between its two steps makes the values behind it wait for the next call.
  std::optional<T> try_pop() {
    Node* t = tail_;
    Node* next = t->next.load(std::memory_order_acquire);
    if (!next) return std::nullopt;
    tail_ = next;
    std::optional<T> out(std::move(next->value));
    retire(t);
    return out;
  }

  // After close, pushes fail; what is queued can still be popped.
  void close() { closed_.store(true, std::memory_order_release); }
  bool closed() const { return closed_.load(std::memory_order_acquire); }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    Node* spare_next = nullptr;
    T value{};
  };

  // Only the consumer pushes here and producers only take the whole stack, so no node can come
  // back while the consumer's exchange is in flight: no ABA.
  void retire(Node* n) {
    Node* top = retired_.load(std::memory_order_relaxed);
    do {
      n->spare_next = top;
    } while (!retired_.compare_exchange_weak(top, n, std::memory_order_release, std::memory_order_relaxed));
  }

  static void free_chain(Node* n) {
    while (n) {
      Node* next = n->spare_next;
      delete n;
      n = next;
    }
  }

  alignas(64) std::atomic<Node*> head_{nullptr};  // the newest node (producers)
  alignas(64) Node* tail_ = nullptr;              // the consumed stub; values start after it
  std::atomic<Node*> retired_{nullptr};           // spent nodes, from the consumer
  std::mutex spares_mu_;
  Node* spares_ = nullptr;                        // spent nodes taken over by producers
  std::atomic<bool> closed_{false};
};

}  // namespace native_audio
