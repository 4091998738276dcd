// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once

// One byte with room for one descriptor beside it (SCM_RIGHTS): how the
// notify launcher hands its seccomp listener to the CallSupervisor. Header
// only: the launcher is a standalone program that links nothing of the tests.

#include <sys/socket.h>

#include <cstring>

namespace larkferry::test {

class DescriptorMessage {
 public:
  DescriptorMessage() {
    message_.msg_iov = &data_;
    message_.msg_iovlen = 1;
    message_.msg_control = control_;
    message_.msg_controllen = sizeof control_;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  // Sends `descriptor` over the Unix socket `socket`.
  bool send(int socket, int descriptor) {
    cmsghdr* header = CMSG_FIRSTHDR(&message_);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &descriptor, sizeof descriptor);
    return ::sendmsg(socket, &message_, MSG_NOSIGNAL) == 1;
  }

  // Receives a descriptor from `socket` (close-on-exec) into `descriptor`.
  bool receive(int socket, int& descriptor) {
    if (::recvmsg(socket, &message_, MSG_CMSG_CLOEXEC) != 1) {
      return false;
    }
    const cmsghdr* header = CMSG_FIRSTHDR(&message_);
    if (header == nullptr || header->cmsg_type != SCM_RIGHTS) {
      return false;
    }
    std::memcpy(&descriptor, CMSG_DATA(header), sizeof descriptor);
    return true;
  }

 private:
  char byte_ = 0;
  iovec data_{&byte_, 1};
  alignas(cmsghdr) char control_[CMSG_SPACE(sizeof(int))] = {};
  msghdr message_{};
};

}  // namespace larkferry::test
