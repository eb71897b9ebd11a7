// Byte streams for the peer protocol: exact-length reads and whole writes,
// an in-memory reader for frames that are already in a buffer, and a
// stream over a file descriptor (a TCP connection or one end of a socket
// pair) with read and write deadlines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <span>

#include "util/bytes.h"
#include "util/error.h"

namespace qvan::network {

using util::Bytes;
using util::ByteSpan;
using util::Error;

// Sentinels; compare with Error::Is.
extern const Error ErrEOF;            // "EOF": the stream ended before the first byte
extern const Error ErrUnexpectedEOF;  // "unexpected EOF": the stream ended part-way
extern const Error ErrTimeout;        // "i/o timeout": a deadline passed
extern const Error ErrClosed;         // "use of closed connection"

class Reader {
 public:
  virtual ~Reader() = default;
  // Fills `out` completely. ErrEOF when the stream ends before any byte of
  // `out` arrived, ErrUnexpectedEOF when it ends part-way, otherwise the
  // stream's own error. On failure the content of `out` is unspecified.
  virtual Error ReadFull(std::span<uint8_t> out) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data` or fails.
  virtual Error WriteAll(ByteSpan data) = 0;
};

class Stream : public Reader, public Writer {};

// Reads from a borrowed buffer. Not thread-safe.
class SpanReader final : public Reader {
 public:
  explicit SpanReader(ByteSpan data) : data_(data) {}
  Error ReadFull(std::span<uint8_t> out) override;
  size_t remaining() const { return data_.size() - pos_; }

 private:
  ByteSpan data_;
  size_t pos_ = 0;
};

// Appends everything written to a buffer. Not thread-safe.
class BufferWriter final : public Writer {
 public:
  Error WriteAll(ByteSpan data) override {
    bytes.insert(bytes.end(), data.begin(), data.end());
    return {};
  }
  Bytes bytes;
};

// A stream over a connected file descriptor, which it owns: it switches the
// descriptor to non-blocking mode and closes it on destruction. Reads and
// writes wait with poll() and fail with ErrTimeout once their deadline has
// passed. One thread may read while another writes; deadlines and Shutdown
// may be changed from any thread.
class FdStream final : public Stream {
 public:
  using Clock = std::chrono::steady_clock;

  explicit FdStream(int fd);
  ~FdStream() override;
  FdStream(const FdStream&) = delete;
  FdStream& operator=(const FdStream&) = delete;

  Error ReadFull(std::span<uint8_t> out) override;
  Error WriteAll(ByteSpan data) override;

  // Deadlines apply to every later wait, including one already in progress
  // only from its next wake-up. Clock::time_point{} means no deadline.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }
  void ClearDeadline() { SetDeadline(Clock::time_point{}); }

  // Shuts the connection down in both directions: blocked and later reads
  // and writes fail at once with ErrClosed. Idempotent. The descriptor
  // itself stays open until destruction, so its number is never reused
  // while another thread still waits on it.
  void Shutdown();

  int fd() const { return fd_; }

 private:
  // Waits until fd_ is ready for `events` or the deadline passes.
  Error wait(short events, const std::atomic<int64_t>& deadline);

  const int fd_;
  int wake_fd_ = -1;  // eventfd signalled by Shutdown, polled beside fd_
  bool is_socket_ = true;
  std::atomic<bool> shut_{false};
  std::atomic<int64_t> read_deadline_{0};   // Clock ticks since epoch; 0 = none
  std::atomic<int64_t> write_deadline_{0};
};

}  // namespace qvan::network
