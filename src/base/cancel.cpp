#include "base/cancel.hpp"

#include "base/fd.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace morvish {

Result<std::shared_ptr<CancelToken>> CancelToken::create() {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0)
        return os_error(errno);
    return std::make_shared<CancelToken>(Key{}, fd);
}

CancelToken::~CancelToken() {
    ::close(fd_);
}

void CancelToken::cancel() {
    if (cancelled_.exchange(true, std::memory_order_acq_rel))
        return;
    // The counter is never read back, so the descriptor stays readable.
    uint64_t one = 1;
    (void)!::write(fd_, &one, sizeof one);
}

}  // namespace morvish
