// Makes this process, its threads and every program it starts behave as on
// an older kernel: the calls added since fail as they fail there. A seccomp
// filter, so it cannot be taken back; it outlives exec.
#pragma once

#include <linux/audit.h>
#include <linux/close_range.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>
#include <vector>

namespace corvanta::test {

#if defined(__x86_64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
inline constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

// "4.19": no pidfd_open (Linux 5.3) and no close_range (5.9), both ENOSYS.
// "5.10": close_range without CLOSE_RANGE_CLOEXEC (5.11), EINVAL.
// False for another version or when the filter cannot be installed.
inline bool pretend_kernel(std::string_view version) {
  constexpr unsigned kAllow = SECCOMP_RET_ALLOW;
  constexpr unsigned kNoSys = SECCOMP_RET_ERRNO | ENOSYS;
  constexpr unsigned kInval = SECCOMP_RET_ERRNO | EINVAL;
  std::vector<sock_filter> program = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, kAllow),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  if (version == "4.19") {
    program.insert(program.end(), {
                                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 2, 0),
                                      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 1, 0),
                                      BPF_STMT(BPF_RET | BPF_K, kAllow),
                                      BPF_STMT(BPF_RET | BPF_K, kNoSys),
                                  });
  } else if (version == "5.10") {
    // The flags are the third argument; its low half comes first.
    program.insert(program.end(),
                   {
                       BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_close_range, 0, 3),
                       BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
                       BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, CLOSE_RANGE_CLOEXEC, 0, 1),
                       BPF_STMT(BPF_RET | BPF_K, kInval),
                       BPF_STMT(BPF_RET | BPF_K, kAllow),
                   });
  } else {
    return false;
  }
  const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &filter) == 0;
}

}  // namespace corvanta::test
