#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace folivar::test {

// Sets the process umask for the life of the object, then restores the old one.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(old_); }
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t old_;
};

}  // namespace folivar::test
