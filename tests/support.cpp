// SPDX-License-Identifier: Apache-2.0
#include "support.h"

#include "proxyheader.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string_view>

namespace testing_support {
namespace {

// Gives the tests what they need to drive a relay from outside: UDP sockets, an echoing target,
// child processes whose output is captured, and readers of logs, descriptors and memory. Child and
// BareChild both build an Exec, fork, arrange the child's standard descriptors and let Exec apply
// limits and run the program. RelayChild adds a free port and the relay's environment to a Child.
// What a Child writes gathers through drain, and messages, statsOf and toldEndedEarly work on that
// text. Sockets, pipes and processes are released by destructors, so a test that ends early leaves
// no child behind.
sockaddr_storage makeAddr(int family, const std::string& ip, uint16_t port) {
  sockaddr_storage ss{};
  if (family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    if (::inet_pton(AF_INET6, ip.c_str(), &a->sin6_addr) != 1) throw std::runtime_error("bad ip " + ip);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    if (::inet_pton(AF_INET, ip.c_str(), &a->sin_addr) != 1) throw std::runtime_error("bad ip " + ip);
  }
  return ss;
}

// The size for the address's own family, since sockaddr_storage is larger than either. A family
// other than AF_INET6 counts as IPv4, here and in portOf.
socklen_t lengthOf(const sockaddr_storage& ss) {
  return ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

uint16_t portOf(const sockaddr_storage& ss) {
  return ntohs(ss.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(ss).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(ss).sin_port);
}

// The first n of the CPUs this process may run on.
cpu_set_t firstCpus(int n) {
  // With CPUs 2, 3 and 5 allowed and n = 2, the result is 2 and 3. Asking for more than there are
  // gives them all, and 0 gives an empty set, which Exec computes but does not apply when no
  // pinning was asked for.
  cpu_set_t all, first;
  CPU_ZERO(&first);
  ::sched_getaffinity(0, sizeof all, &all);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &first);
      ++taken;
    }
  return first;
}

// The architecture whose call numbers a seccomp filter compares; 0 where
// the tests know none, and the filter compares the numbers alone.
#if defined(__x86_64__)
constexpr uint32_t nativeArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t nativeArch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t nativeArch = 0;
#endif

// Refuses `r.call` to this process and what it runs, with its error: a
// filter of plain BPF, as a container's seccomp profile is. False where
// none could be set.
bool refuse(const RefusedCall& r) {
  const auto call = static_cast<uint32_t>(r.call);
  // A filter's return value carries the errno in its low 16 bits, and the mask keeps a larger
  // number from spilling into the action bits.
  const uint32_t error = static_cast<uint32_t>(r.error) & SECCOMP_RET_DATA;
  // Jump offsets count the instructions to skip. A matching architecture skips the first ALLOW,
  // and a call number that does not match skips the ERRNO return and lands on the last ALLOW.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, nativeArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),  // another architecture's numbers
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | error),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  // Without an architecture to compare, the comparison is skipped.
  sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
  if (nativeArch == 0) {
    // Drops the load of the architecture, its comparison and the ALLOW behind it. Jumps are
    // relative, so the remaining four instructions work unchanged from their new start.
    program.len = static_cast<unsigned short>(std::size(filter) - 3);
    program.filter = filter + 3;
  }
  // Unprivileged, a filter needs no_new_privs; the relay gains none anyway.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

// A program to run in a child, with its environment, descriptor limit (soft
// and hard), cores and refused call, all made before fork: the child must
// not allocate.
class Exec {
 public:
  // Lays out every string first and takes pointers to them last. The child's environment is `env`,
  // the engine and the LISTEN_ variables; nothing else of the parent's environment is handed on.
  Exec(const std::string& path, const std::map<std::string, std::string>& env, std::vector<std::string> args,
       std::optional<rlim_t> openFiles, std::optional<int> cpus, const Passed* passed = nullptr,
       std::optional<RefusedCall> refused = std::nullopt)
      : strings_(std::move(args)),
        openFiles_(openFiles),
        pinned_(cpus.has_value()),
        affinity_(firstCpus(cpus.value_or(0))),
        refused_(refused) {
    strings_.insert(strings_.begin(), path);
    // Counts the path and the arguments: strings before this index go to argv_, those pushed after
    // it to envp_.
    const std::size_t arguments = strings_.size();
    for (const auto& [k, v] : env) strings_.push_back(k + "=" + v);
    // The engine the tests run on reaches the built relay too, unless a test
    // names its own.
    if (const char* engine = std::getenv("TARNWICK_ENGINE"); engine != nullptr && !env.contains("TARNWICK_ENGINE"))
      strings_.push_back(std::string("TARNWICK_ENGINE=") + engine);
    if (passed) {
      // As a service manager passes descriptors: at 3 and up, with their
      // count, their names and the pid they are for, which only the child
      // knows.
      passed_ = passed->fds;
      // Sized here so that run() can fill it after the fork without allocating.
      moved_.resize(passed_.size());
      std::string names;
      for (const auto& n : passed->names) names += (names.empty() ? "" : ":") + n;
      strings_.push_back("LISTEN_FDS=" + std::to_string(passed_.size()));
      strings_.push_back("LISTEN_FDNAMES=" + names);
      // Twenty blanks hold room for the longest 64-bit number; run() writes the child's pid over
      // them in place.
      strings_.push_back("LISTEN_PID=" + std::string(20, ' '));
      listenPid_ = strings_.size() - 1;
    }
    // Must come after the last push_back: growing strings_ moves the strings, and pointers taken
    // earlier would dangle. Both lists then get the null pointer that execve needs at their end.
    for (std::size_t i = 0; i < strings_.size(); ++i) (i < arguments ? argv_ : envp_).push_back(strings_[i].data());
    argv_.push_back(nullptr);
    envp_.push_back(nullptr);
  }
  // In the child, once its descriptors are in place.
  [[noreturn]] void run() {
    if (!passed_.empty()) {
      const int n = static_cast<int>(passed_.size());
      // Copies everything above the target range before placing anything, so that no dup2
      // overwrites a descriptor still to be moved. With two descriptors the copies land at 5 or
      // higher, then go to 3 and 4. dup2 leaves close-on-exec off on its result, so they survive
      // execve.
      for (int i = 0; i < n; ++i) moved_[i] = ::fcntl(passed_[i], F_DUPFD, 3 + n);
      for (int i = 0; i < n; ++i) {
        ::dup2(moved_[i], 3 + i);
        ::close(moved_[i]);
      }
    }
    // Index 0 is the program's path, so 0 can stand for no LISTEN_PID.
    if (listenPid_ != 0) {
      // Written without allocating: the parent may have other threads.
      char* digits = strings_[listenPid_].data() + std::strlen("LISTEN_PID=");
      char reversed[20];
      int count = 0;
      // Digits come out lowest first: pid 4711 is stored as 1, 1, 7, 4 and copied back in reverse.
      // The terminator then cuts off the blanks left over.
      for (auto pid = static_cast<unsigned long>(::getpid()); pid != 0 || count == 0; pid /= 10)
        reversed[count++] = static_cast<char>('0' + pid % 10);
      for (int i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
      digits[count] = '\0';
    }
    // Lowered after the passed descriptors are in place, since F_DUPFD fails when it would need a
    // number at or above the limit.
    if (openFiles_) {
      rlimit l{*openFiles_, *openFiles_};
      ::setrlimit(RLIMIT_NOFILE, &l);
    }
    if (pinned_) ::sched_setaffinity(0, sizeof affinity_, &affinity_);
    // Last before execve, so that the filter cannot refuse the calls that set up the child. It
    // stays in force across execve and covers the program too.
    if (refused_ && !refuse(*refused_)) ::_exit(126);
    ::execve(argv_[0], argv_.data(), envp_.data());
    ::_exit(127);
  }

 private:
  // Owns the bytes that argv_ and envp_ point into; it must not change size once the constructor
  // is done.
  std::vector<std::string> strings_;
  std::vector<char*> argv_, envp_;
  std::vector<int> passed_, moved_;
  std::size_t listenPid_ = 0;  // the string of LISTEN_PID, when descriptors are passed
  std::optional<rlim_t> openFiles_;
  bool pinned_;
  cpu_set_t affinity_;
  std::optional<RefusedCall> refused_;
};

// True on a pending error or hang-up as well as on data, because poll reports those unasked. A
// timeout and a failed poll both give false.
bool readable(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

}  // namespace

std::string loopback(int family) { return family == AF_INET6 ? "::1" : "127.0.0.1"; }

// Picks the family by the colon that an IPv6 address must contain. Unlike makeAddr, a bad address
// fails the running test and does not throw.
sockaddr_storage sockaddrOf(const std::string& ip, uint16_t port) {
  sockaddr_storage s{};
  if (ip.find(':') == std::string::npos) {
    auto& in = reinterpret_cast<sockaddr_in&>(s);
    in.sin_family = AF_INET;
    in.sin_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET, ip.c_str(), &in.sin_addr), 1) << ip;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(s);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port);
    EXPECT_EQ(::inet_pton(AF_INET6, ip.c_str(), &in6.sin6_addr), 1) << ip;
  }
  return s;
}

// For a socket bound to port 0 this gives the port the kernel chose.
sockaddr_storage localOf(const Udp& socket) {
  sockaddr_storage s{};
  socklen_t length = sizeof s;
  ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&s), &length);
  return s;
}

// The string is built with its length, so zero bytes inside the header are kept. A header of
// length 0 fails the test.
std::string proxyHeaderOf(const sockaddr_storage& client, const sockaddr_storage& to) {
  std::array<std::byte, udpproxy::maxProxyHeader> out{};
  const std::size_t n =
      udpproxy::proxyHeader(reinterpret_cast<const sockaddr*>(&client), reinterpret_cast<const sockaddr*>(&to), out);
  EXPECT_NE(n, 0u);
  return {reinterpret_cast<const char*>(out.data()), n};
}

std::string hostPort(int family, uint16_t port) {
  return family == AF_INET6 ? "[::1]:" + std::to_string(port) : "127.0.0.1:" + std::to_string(port);
}

uint16_t Received::port() const { return portOf(from); }

// An empty `ip` means loopback, and port 0 lets the kernel choose. A port already taken throws,
// which freePort relies on to find out whether one is free.
Udp::Udp(int family, const std::string& ip, uint16_t port)
    : fd_(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0)), family_(family) {
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const auto a = makeAddr(family, ip.empty() ? loopback(family) : ip, port);
  if (::bind(fd_, reinterpret_cast<const sockaddr*>(&a), lengthOf(a)) != 0)
    throw std::runtime_error(std::string("bind: ") + std::strerror(errno));
}

Udp::~Udp() {
  if (fd_ >= 0) ::close(fd_);
}

uint16_t Udp::port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  return portOf(ss);
}

void Udp::sendTo(const std::string& data, const std::string& ip, uint16_t port) const {
  sendTo(data, makeAddr(family_, ip, port));
}

void Udp::sendTo(const std::string& data, const sockaddr_storage& to) const {
  if (::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), lengthOf(to)) < 0)
    throw std::runtime_error(std::string("sendto: ") + std::strerror(errno));
}

// Once connected, the socket receives from this peer alone, and the kernel reports ICMP errors to
// it, which receiveError can then read.
void Udp::connectTo(const std::string& ip, uint16_t port) const {
  const auto a = makeAddr(family_, ip, port);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), lengthOf(a)) != 0)
    throw std::runtime_error(std::string("connect: ") + std::strerror(errno));
}

// The result is dropped because send on a connected UDP socket may fail with the error an earlier
// datagram caused.
void Udp::send(const std::string& data) const { (void)::send(fd_, data.data(), data.size(), 0); }

// Gives nullopt on a timeout and on a socket error alike. An empty datagram is a result, with
// empty data.
std::optional<Received> Udp::receive(std::chrono::milliseconds timeout) const {
  if (!readable(fd_, timeout)) return std::nullopt;
  Received r;
  // Read on the stack and copied: a string of 64 KiB made and cleared for
  // every datagram costs a sanitized build milliseconds, and its test
  // targets then fall behind the relay.
  char buf[65536];
  socklen_t len = sizeof r.from;
  // MSG_DONTWAIT because poll's answer is no promise: the kernel may discard a datagram with a bad
  // checksum after reporting it, and a blocking read would then outlast the timeout.
  const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&r.from), &len);
  if (n < 0) return std::nullopt;
  r.data.assign(buf, static_cast<std::size_t>(n));
  return r;
}

// Returns the errno pending on the socket, or 0 on silence. A datagram that arrives instead is
// consumed and also gives 0.
int Udp::receiveError(std::chrono::milliseconds timeout) const {
  if (!readable(fd_, timeout)) return 0;
  char c;
  return ::recv(fd_, &c, 1, MSG_DONTWAIT) < 0 ? errno : 0;
}

EchoTarget::EchoTarget(int family, uint16_t port) : socket_(family, "", port) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // A relay bursting hundreds of new clients' datagrams at once must not
  // overflow the target on a machine with few cores, where this thread waits
  // its turn behind the relay's.
  const int buffer = 4 << 20;
  // The forced option may exceed the system's maximum but needs a privilege; without it the plain
  // option takes as much as the system allows.
  if (::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0)
    (void)::setsockopt(socket_.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  // Started last, when the socket, its buffer and the stop pipe it polls are ready.
  thread_ = std::thread([this] {
    std::string buf(65536, '\0');
    for (;;) {
      pollfd p[2] = {{socket_.fd(), POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
      if (::poll(p, 2, 1000) < 0) return;
      // Looked at before the socket, and the batch below ends after 1,024 datagrams, so a sender
      // that does not pause cannot keep the destructor waiting for long.
      if (p[1].revents != 0) return;
      if (p[0].revents == 0) continue;
      // Everything queued, before asking the poller again.
      for (int i = 0; i < 1024; ++i) {
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        const ssize_t n =
            ::recvfrom(socket_.fd(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
        // Nothing left in the queue, or a pending error, which this read has cleared. Zero is an
        // empty datagram and is echoed like any other.
        if (n < 0) break;
        (void)::sendto(socket_.fd(), buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from),
                       len);
      }
    }
  });
}

EchoTarget::~EchoTarget() {
  // The pipe is empty until now: the one byte always fits.
  [[maybe_unused]] const auto woken = ::write(stopPipe_[1], "x", 1);
  // Joined before the pipe is closed, since the thread polls its read end until it returns.
  thread_.join();
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

Child::Child(const std::string& path, const std::map<std::string, std::string>& env, std::vector<std::string> args,
             std::optional<rlim_t> openFiles, std::optional<int> cpus, const Passed* passed,
             std::optional<RefusedCall> refused) {
  // Close-on-exec keeps these ends out of the program and of children started by other threads;
  // the copies that dup2 makes at 1 and 2 stay open.
  int errPipe[2], outPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // Built before the fork because it allocates: another thread could hold the allocator's lock at
  // that moment, and in the child nobody would release it.
  Exec exec(path, env, std::move(args), openFiles, cpus, passed, refused);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    ::dup2(errPipe[1], 2);
    ::dup2(outPipe[1], 1);
    exec.run();
  }
  ::close(errPipe[1]);
  ::close(outPipe[1]);
  // The write ends are closed in the parent by now. Were they open here, the pipes would not
  // report their end when the child exits.
  errFd_ = errPipe[0];
  outFd_ = outPipe[0];
}

Child::~Child() {
  // A reaped pid may already belong to another process, so the signal goes only to a child not yet
  // waited for.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::close(errFd_);
  ::close(outFd_);
}

// Moves what the child has written into err_ and out_ until the timeout has passed and nothing
// more is waiting. A timeout of 0 takes what is there and returns.
void Child::drain(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    pollfd p[2] = {{errFd_, POLLIN, 0}, {outFd_, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A negative timeout would make poll wait without end, so a deadline already passed becomes 0.
    if (::poll(p, 2, static_cast<int>(std::max<int64_t>(0, left.count()))) <= 0) return;
    char buf[4096];
    bool any = false;
    for (int i = 0; i < 2; ++i) {
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? err_ : out_).append(buf, static_cast<std::size_t>(n));
        any = true;
      }
    }
    if (!any) return;  // both ends closed
  }
}

// Returns the exit code, or 128 plus the signal's number as a shell does: SIGTERM, 15, gives 143.
// The status can be collected once; a later call runs out its timeout and returns nullopt.
std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Reading while waiting matters: a child blocked on a full pipe could not get as far as
    // exiting.
    drain(10ms);
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped_ = true;
      // Collects what was written between the last drain and the exit.
      drain(100ms);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
  }
  return std::nullopt;
}

// Searches all of stderr since the start, so a text logged before the call counts as found.
bool Child::waitForLog(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (err_.find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    drain(10ms);
  }
  return true;
}

// The reference is to the growing buffer itself: a later call that drains changes what it shows.
const std::string& Child::err() {
  drain(0ms);
  return err_;
}

const std::string& Child::out() {
  drain(0ms);
  return out_;
}

void Child::kill(int signal) { ::kill(pid_, signal); }

// Replaces descriptor 2 of the whole process, so the output of every thread lands in the file
// until the destructor puts the saved one back.
CapturedStderr::CapturedStderr() : file_(std::tmpfile()), saved_(::dup(2)) { ::dup2(::fileno(file_), 2); }

CapturedStderr::~CapturedStderr() {
  ::dup2(saved_, 2);
  ::close(saved_);
  std::fclose(file_);
}

std::string CapturedStderr::text() const {
  std::string s;
  char buf[65536];
  ssize_t n;
  // pread leaves the file offset alone. Descriptor 2 shares that offset, and moving it would make
  // the next log line overwrite earlier ones.
  for (off_t off = 0; (n = ::pread(::fileno(file_), buf, sizeof buf, off)) > 0; off += n)
    s.append(buf, static_cast<std::size_t>(n));
  return s;
}

bool CapturedStderr::waitFor(const std::string& s, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (text().find(s) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

namespace {

// Holds `port` for this process alone among the tests of this network
// namespace, for as long as it runs: a name in the abstract socket
// namespace, which goes with the process. Another test's probe finds the
// port free until the relay binds it, and the relay's SO_REUSEPORT lets a
// second relay of the same user join the first's port; the name does not.
bool reservePort(uint16_t port) {
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return true;  // no way to tell: as before
  sockaddr_un name{};
  name.sun_family = AF_UNIX;
  // The first byte of sun_path stays zero, which marks an abstract name. Such names are compared
  // by length, so bind gets the exact one: port 1053 makes 28 characters, 29 bytes with the zero.
  const int n = std::snprintf(name.sun_path + 1, sizeof name.sun_path - 1, "tarnwick-tests-udp-port-%u", port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&name),
             static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n)) != 0) {
    ::close(fd);
    return errno != EADDRINUSE;
  }
  return true;  // held until the process ends
}

}  // namespace

std::string ipText(const sockaddr_storage& a) {
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a).sin6_addr, text, sizeof text);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a).sin_addr, text, sizeof text);
  }
  return text;
}

// Draws random ports until one can be bound and its name reserved. The names are held by this
// process, so a port given out this way is not given to a second caller here either.
uint16_t freePort(int family) {
  // Below the system's range for ports it picks itself, so that no socket
  // bound to port 0 (a relay's upstream socket, in this test or another one
  // running beside it) can take the port before the test binds it.
  unsigned low = 32768;
  if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (std::fscanf(f, "%u", &low) != 1) low = 32768;
    std::fclose(f);
  }
  // With the usual lower bound of 32768 the draw is from 1024 to 32767. At 2048 or less too few
  // ports remain, and the kernel picks.
  if (low > 2048) {
    std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<unsigned> port(1024, low - 1);
    for (int i = 0; i < 100; ++i) {
      const auto p = static_cast<uint16_t>(port(pick));
      try {
        // Closed again at the end of the try block, so the port is free for the caller to bind.
        Udp probe(family, "", p);
      } catch (const std::runtime_error&) {
        continue;
      }
      if (reservePort(p)) return p;
    }
  }
  // Reached when the range is too small or 100 draws failed. This port carries no reservation.
  return Udp(family).port();
}

// Sends again after each 100 ms of silence, as UDP may lose either direction. A reply with other
// contents ends it at once with nullopt.
std::optional<Received> roundTrip(const Udp& c, uint16_t port, int tries, const std::string& ip) {
  for (int i = 0; i < tries; ++i) {
    c.sendTo("ping", ip, port);
    if (auto r = c.receive(100ms)) return r->data == "ping" ? r : std::nullopt;
  }
  return std::nullopt;
}

// The test plays the target here: it takes the ping, answers it, and returns the port the relay
// sent from, by which a caller tells one session from another. Only a ping that does not arrive is
// retried; a wrong ping or a missing or wrong answer gives nullopt.
std::optional<uint16_t> relayedThrough(const Udp& target, const Udp& c, uint16_t port, int tries,
                                       std::chrono::milliseconds wait) {
  for (int i = 0; i < tries; ++i) {
    c.sendTo("ping", "127.0.0.1", port);
    const auto got = target.receive(wait);
    if (!got) continue;
    target.sendTo("pong", got->from);
    const auto reply = c.receive();
    if (got->data != "ping" || !reply || reply->data != "pong") return std::nullopt;
    return got->port();
  }
  return std::nullopt;
}

// The two addresses replace entries of the same name in `env`.
std::map<std::string, std::string> relayEnv(const std::string& listen, const std::string& target,
                                            std::map<std::string, std::string> env) {
  env["TARNWICK_PORT"] = listen;
  env["TARNWICK_TARGET"] = target;
  return env;
}

namespace {

// Brackets keep the colons of an IPv6 host apart from the one before the port: ::1 and 5000 become
// [::1]:5000.
std::string listenAddress(const RelaySetup& s, uint16_t port) {
  const bool v6 = s.host.find(':') != std::string::npos;
  return (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(port);
}

}  // namespace

// port_ has to be initialized before child, whose environment names it, so their order of
// declaration in the class matters. The moves out of `setup` take env and args, while
// listenAddress reads just the host.
RelayChild::RelayChild(const std::string& binary, const std::string& target, RelaySetup setup)
    : port_(freePort(setup.family)),
      child(binary, relayEnv(listenAddress(setup, port_), target, std::move(setup.env)), std::move(setup.args),
            setup.openFiles, setup.cpus, nullptr, setup.refused) {}

std::string engineOf() {
  // Asked for, or the relay's own choice.
  const char* forced = std::getenv("TARNWICK_ENGINE");
  return forced != nullptr && std::string_view(forced) == "io_uring" ? "io_uring" : "epoll";
}

// Counts the stats lines already logged, sends SIGUSR1 and waits up to five seconds for one more,
// so an old line is not taken for the answer.
std::optional<udpproxy::Stats> statsOf(Child& child) {
  auto lines = [&child] {
    std::vector<std::string> found;
    for (auto& m : messages(child.err()))
      if (m.starts_with("stats ")) found.push_back(std::move(m));
    return found;
  };
  const auto before = lines().size();
  child.kill(SIGUSR1);
  for (int i = 0; i < 500; ++i) {
    if (const auto now = lines(); now.size() > before) return udpproxy::parseStatsLine(now.back());
    std::this_thread::sleep_for(10ms);
  }
  return std::nullopt;
}

std::optional<udpproxy::Stats> RelayChild::stats() { return statsOf(child); }

// Splits a log into lines and strips the 20 characters of the timestamp. A line without one is
// kept and marked, so that a comparison with expected messages fails visibly.
std::vector<std::string> messages(const std::string& log) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    const std::string line = log.substr(start, end - start);
    start = end + 1;
    // "YYYY/MM/DD HH:MM:SS "
    bool ok = line.size() >= 20;
    for (std::size_t i = 0; ok && i < 20; ++i) {
      const char c = line[i];
      // The pattern for position i, where '0' stands for a digit. Only the shape is checked: a
      // month of 99 passes.
      const char want = i == 4 || i == 7 ? '/' : i == 10 || i == 19 ? ' ' : i == 13 || i == 16 ? ':' : '0';
      ok = want == '0' ? (c >= '0' && c <= '9') : c == want;
    }
    out.push_back(ok ? line.substr(20) : "MALFORMED: " + line);
  }
  return out;
}

namespace {

// This process's open descriptors, from the system's list of them.
std::vector<int> descriptors() {
  std::vector<int> fds;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    // The listing itself needs a descriptor, which is left out.
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.' && std::atoi(e->d_name) != ::dirfd(d)) fds.push_back(std::atoi(e->d_name));
    ::closedir(d);
  }
  return fds;
}

}  // namespace

// Adds up the counts over all such lines: "ended 2 ..." and "ended 1 ..." give 3, however the
// relay grouped them.
uint64_t toldEndedEarly(const std::vector<std::string>& messages) {
  uint64_t sum = 0;
  for (const auto& m : messages) {
    constexpr std::string_view before = "ended ", after = " sessions early to make room for new clients: ";
    const auto end = m.find(after);
    if (!m.starts_with(before) || end == std::string::npos) continue;
    uint64_t n = 0;
    const char* first = m.data() + before.size();
    // Counts only if the digits reach exactly to the phrase after them.
    if (std::from_chars(first, m.data() + end, n).ptr == m.data() + end) sum += n;
  }
  return sum;
}

// Includes the sockets reservePort holds, so a test comparing two counts must not call freePort in
// between.
int openDescriptors() { return static_cast<int>(descriptors().size()); }

std::vector<int> socketsBoundTo(uint16_t port) {
  // Asks each descriptor of this process itself: the system's socket tables
  // can skip a line while other processes open and close sockets.
  std::vector<int> found;
  for (const int fd : descriptors()) {
    int type = 0;
    socklen_t typeLength = sizeof type;
    sockaddr_storage local{}, peer{};
    socklen_t localLength = sizeof local, peerLength = sizeof peer;
    // Skips what is no socket, what is no datagram socket, and sockets connected to a peer, so
    // that a session's connected socket is not taken for a listening one.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 || type != SOCK_DGRAM ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0)
      continue;
    // The family check also drops the Unix datagram sockets of reservePort, which pass the tests
    // above.
    if ((local.ss_family == AF_INET || local.ss_family == AF_INET6) && portOf(local) == port) found.push_back(fd);
  }
  return found;
}

int socketsOnPort(uint16_t port) { return static_cast<int>(socketsBoundTo(port).size()); }

}  // namespace testing_support

namespace testing_support {

// Gives -1 when the process is gone, or has exited and awaits its parent, as its status then has
// no VmRSS line.
long residentKiB(const std::string& pid) {
  std::FILE* f = std::fopen(("/proc/" + pid + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// Reads "name=number" words: "roundtrips=500 lost=2" gives two entries. Words without '=' are
// skipped, a repeated name keeps its last value, and text that is no number becomes 0.
std::map<std::string, double> loadReport(const std::string& line) {
  std::map<std::string, double> out;
  std::size_t pos = 0;
  while (pos < line.size()) {
    const auto end = line.find_first_of(" \n", pos);
    const std::string kv = line.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    if (const auto eq = kv.find('='); eq != std::string::npos) out[kv.substr(0, eq)] = std::atof(kv.c_str() + eq + 1);
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return out;
}

}  // namespace testing_support

namespace testing_support {

StuckPipe::StuckPipe() {
  if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  (void)::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
  // Non-blocking while filling, so that the write to a full pipe fails and ends the loop. The flag
  // is shared by every duplicate of the descriptor, so it is restored afterwards: a writer given
  // this pipe is meant to block.
  const int flags = ::fcntl(fds_[1], F_GETFL);
  ::fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
  const std::string page(4096, '.');
  for (int i = 0; i < 1024; ++i) {  // bounded: a pipe holds at most 1 MiB unprivileged, a little more as root
    const ssize_t n = ::write(fds_[1], page.data(), page.size());
    if (n <= 0) break;
    // Remembered so that readUntil can leave the filler out of what it returns.
    filler_ += static_cast<std::size_t>(n);
  }
  ::fcntl(fds_[1], F_SETFL, flags);
}

StuckPipe::~StuckPipe() {
  if (fds_[0] >= 0) ::close(fds_[0]);
  ::close(fds_[1]);
}

// Each read makes room, which lets a blocked writer go on. On a timeout or a closed pipe it
// returns what has come so far, so the caller has to look for the text itself.
std::string StuckPipe::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (read_.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable(fds_[0], left)) break;
    char buf[65536];
    const ssize_t n = ::read(fds_[0], buf, sizeof buf);
    if (n <= 0) break;
    // The filler went in first and so comes out first. With 4,096 bytes of it left, a read of
    // 4,100 adds the last 4 to read_.
    std::size_t skip = std::min(filler_, static_cast<std::size_t>(n));
    filler_ -= skip;
    read_.append(buf + skip, static_cast<std::size_t>(n) - skip);
  }
  return read_;
}

void StuckPipe::closeReadEnd() {
  ::close(fds_[0]);
  // Tells the destructor that this end is closed already; by then its number may belong to another
  // file.
  fds_[0] = -1;
}

RedirectedStderr::RedirectedStderr(int fd) : saved_(::dup(2)) { ::dup2(fd, 2); }

RedirectedStderr::~RedirectedStderr() {
  ::dup2(saved_, 2);
  ::close(saved_);
}

// Runs the program with exactly the given descriptors as 0, 1 and 2, where a negative one means
// closed, and captures no output.
BareChild::BareChild(const std::string& path, const std::map<std::string, std::string>& env, std::array<int, 3> stdio,
                     std::optional<rlim_t> openFiles, std::optional<int> cpus) {
  Exec exec(path, env, {}, openFiles, cpus);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork");
  if (pid_ == 0) {
    // Out of the way of 0, 1 and 2 first, so that no dup2 below overwrites
    // a descriptor still to be moved.
    int from[3];
    // With {2, 1, 0}, for instance, placing 2 at 0 directly would destroy the 0 still needed for
    // the last place.
    for (int i = 0; i < 3; ++i) from[i] = stdio[i] >= 0 ? ::fcntl(stdio[i], F_DUPFD_CLOEXEC, 3) : -1;
    for (int i = 0; i < 3; ++i) {
      if (from[i] >= 0) {
        ::dup2(from[i], i);
      } else {
        ::close(i);
      }
    }
    exec.run();
  }
}

BareChild::~BareChild() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Collects the child once it has ended and notes that in reaped_, so the destructor does not
// signal a pid that is no longer its own.
bool BareChild::running() {
  if (reaped_) return false;
  int status = 0;
  reaped_ = ::waitpid(pid_, &status, WNOHANG) == pid_;
  return !reaped_;
}

// Names what the child has open at `fd`, such as /dev/null, or gives an empty string if nothing is
// open there. readlink adds no terminator, so the length comes from its result.
std::string BareChild::descriptor(int fd) const {
  char target[256];
  const std::string link = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

}  // namespace testing_support
