/*
 * Turns SIGINT, SIGTERM and in-process stop requests into one blocking wait. Create blocks the two
 * signals and opens a signalfd for them and an eventfd. RequestStop writes that eventfd. Wait and
 * WaitFor poll both descriptors through the private poll and build the StopReason.
 */
#include "node/stop_waiter.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "node/sys_error.h"

namespace qvan::node {

std::string SignalName(int signal) {
  if (signal == SIGINT) return "interrupt";
  if (signal == SIGTERM) return "terminated";
  return "signal " + std::to_string(signal);
}

util::Result<std::unique_ptr<StopWaiter>> StopWaiter::Create() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // pthread_sigmask returns its error number instead of setting errno, so rc is what gets
  // described.
  if (int rc = pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0)
    return util::Errorf("block signals: {}", SysErrorText(rc));
  // Blocked first, so that resetting an inherited "ignore" cannot let a
  // signal end the process by its default action.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);

  int sfd = signalfd(-1, &set, SFD_CLOEXEC);
  if (sfd < 0) return util::Errorf("signalfd: {}", SysErrorText(errno));
  int efd = eventfd(0, EFD_CLOEXEC);
  if (efd < 0) {
    // errno is saved before close, which may overwrite it.
    int err = errno;
    close(sfd);
    return util::Errorf("eventfd: {}", SysErrorText(err));
  }
  return std::unique_ptr<StopWaiter>(new StopWaiter(sfd, efd));
}

StopWaiter::~StopWaiter() {
  close(signal_fd_);
  close(event_fd_);
}

void StopWaiter::RequestStop() {
  uint64_t one = 1;
  // Cannot fail short of a counter overflow, which would still leave it readable.
  [[maybe_unused]] ssize_t n = write(event_fd_, &one, sizeof one);
}

void StopWaiter::RequestFailureStop() {
  // Set before the write, so a Wait woken by that write already sees failure_.
  failure_ = true;
  RequestStop();
}

StopReason StopWaiter::Wait() {
  for (;;)
    if (auto reason = poll(-1)) return *reason;
}

std::optional<StopReason> StopWaiter::WaitFor(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Rounding up keeps a fraction of a millisecond from becoming a zero timeout that spins: 0.3
    // ms left polls for 1 ms.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (auto reason = poll(static_cast<int>(std::max<int64_t>(left.count(), 0)))) return reason;
    // Loops after an interrupted poll or a short read; once the deadline passes, one zero-timeout
    // poll runs before giving up.
    if (left.count() <= 0) return std::nullopt;
  }
}

std::optional<StopReason> StopWaiter::poll(int timeoutMs) {
  pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {event_fd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return std::nullopt;  // time-out, or EINTR from some other signal
  // The signal is checked first, so a pending signal reports its number even when a stop was also
  // requested.
  if (fds[0].revents & POLLIN) {
    signalfd_siginfo info{};
    if (read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
      return StopReason{static_cast<int>(info.ssi_signo), failure_};
  }
  if (fds[1].revents & POLLIN) return StopReason{0, failure_};
  return std::nullopt;
}

}  // namespace qvan::node
