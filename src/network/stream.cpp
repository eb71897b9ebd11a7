/*
 * Implements the byte streams declared in stream.h. SpanReader copies out of a borrowed buffer and
 * moves a position forward. FdStream puts its descriptor in non-blocking mode and tries each read
 * or write directly; only on EAGAIN does it call wait, which polls the descriptor together with an
 * eventfd that Shutdown signals, so a blocked caller wakes at once. The shared shut_ flag is
 * checked before every system call and after every poll. Deadlines are atomic tick counts that
 * wait reloads on each pass, so another thread may change them at any time.
 */
#include "network/stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace qvan::network {

const Error ErrEOF = Error::New("EOF");
const Error ErrUnexpectedEOF = Error::New("unexpected EOF");
const Error ErrTimeout = Error::New("i/o timeout");
const Error ErrClosed = Error::New("use of closed connection");

namespace {

// "read: connection reset by peer" from errno.
Error sysError(const char* op, int err) {
  // Lower-cases the first letter of the system message, so "Connection reset by peer" becomes
  // "read: connection reset by peer".
  std::string text = std::error_code(err, std::generic_category()).message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return util::Errorf("{}: {}", op, text);
}

// A default time_point gives 0, which wait treats as no deadline.
int64_t ticks(FdStream::Clock::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

// A request larger than what remains uses up the rest and fails. With 3 bytes left and 5 asked,
// pos_ moves to the end and the call returns ErrUnexpectedEOF; the next call returns ErrEOF. An
// empty request succeeds even at the end.
Error SpanReader::ReadFull(std::span<uint8_t> out) {
  if (out.empty()) return {};
  if (out.size() > remaining()) {
    bool none = remaining() == 0;
    pos_ = data_.size();
    return none ? ErrEOF : ErrUnexpectedEOF;
  }
  std::memcpy(out.data(), data_.data() + pos_, out.size());
  pos_ += out.size();
  return {};
}

FdStream::FdStream(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL);
  // A failing fcntl is ignored.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
  struct stat st {};
  // A descriptor that is not a socket skips shutdown() and is written with write() instead of
  // send().
  is_socket_ = ::fstat(fd_, &st) == 0 && S_ISSOCK(st.st_mode);
  // If eventfd fails, wake_fd_ stays -1 and wait polls only fd_.
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

FdStream::~FdStream() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  ::close(fd_);
}

void FdStream::SetReadDeadline(Clock::time_point t) { read_deadline_.store(ticks(t)); }
void FdStream::SetWriteDeadline(Clock::time_point t) { write_deadline_.store(ticks(t)); }

void FdStream::Shutdown() {
  // exchange lets only the first call act.
  if (shut_.exchange(true)) return;
  if (is_socket_) ::shutdown(fd_, SHUT_RDWR);
  if (wake_fd_ >= 0) {
    uint64_t one = 1;
    // Makes the eventfd readable, which wakes every poll in wait; nothing reads it back, so later
    // polls wake at once too and then see shut_.
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

Error FdStream::wait(short events, const std::atomic<int64_t>& deadline) {
  for (;;) {
    if (shut_.load()) return ErrClosed;
    int timeout_ms = -1;
    // With no deadline the timeout stays -1, so poll waits without limit. A deadline already past
    // fails before polling.
    if (int64_t d = deadline.load(); d != 0) {
      auto left = Clock::time_point(Clock::duration(d)) - Clock::now();
      if (left <= Clock::duration::zero()) return ErrTimeout;
      // Round up so that a wake-up never comes before the deadline; wait at
      // most an hour at a time (the loop re-checks) so the count fits an int.
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = static_cast<int>(std::min<int64_t>(ms, 3600 * 1000));
    }
    pollfd fds[2] = {{fd_, events, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    if (shut_.load()) return ErrClosed;
    // Any revents on fd_, POLLERR or POLLHUP included, counts as ready; the caller's next read or
    // write then reports the real condition.
    if (n > 0 && fds[0].revents != 0) return {};
    // Timed out or woken without an event on fd_: the loop re-checks the deadline.
  }
}

Error FdStream::ReadFull(std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    if (shut_.load()) return ErrClosed;
    ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
    if (n > 0) {
      got += static_cast<size_t>(n);
      continue;
    }
    // A zero read is end of stream: ErrEOF if nothing arrived for this call, otherwise
    // ErrUnexpectedEOF.
    if (n == 0) return got == 0 ? ErrEOF : ErrUnexpectedEOF;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", errno);
    if (auto err = wait(POLLIN, read_deadline_)) return err;
  }
  return {};
}

Error FdStream::WriteAll(ByteSpan data) {
  size_t done = 0;
  while (done < data.size()) {
    if (shut_.load()) return ErrClosed;
    const uint8_t* p = data.data() + done;
    size_t left = data.size() - done;
    // MSG_NOSIGNAL makes a closed connection fail with an error instead of raising SIGPIPE.
    ssize_t n = is_socket_ ? ::send(fd_, p, left, MSG_NOSIGNAL) : ::write(fd_, p, left);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("write", errno);
    if (auto err = wait(POLLOUT, write_deadline_)) return err;
  }
  return {};
}

}  // namespace qvan::network
