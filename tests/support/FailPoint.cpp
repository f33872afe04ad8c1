/*
 * Arms a failure in the preloaded library on construction and disarms it on destruction, with the
 * slot number linking the two.
 */
#include "support/FailPoint.h"

#include <dlfcn.h>

#include <stdexcept>

namespace folivar::test {

namespace {

template <class Function>
Function control(const char* name) {
    // Looked up at run time among the libraries already loaded, so the tests link without the
    // fail-point library.
    auto found = reinterpret_cast<Function>(::dlsym(RTLD_DEFAULT, name));
    if (!found) throw std::runtime_error("the fail-point library is not loaded (LD_PRELOAD)");
    return found;
}

}  // namespace

FailPoint::FailPoint(Call call, std::string pathSuffix, int nth, int error, int times) {
    const auto arm = control<int (*)(int, const char*, int, int, int)>("folivar_fail_point_arm");
    // `times` goes before `error` here, the reverse of the constructor's order.
    slot_ = arm(static_cast<int>(call), pathSuffix.c_str(), nth, times, error);
    if (slot_ < 0) throw std::runtime_error("no free fail point for " + pathSuffix);
}

FailPoint::~FailPoint() { control<void (*)(int)>("folivar_fail_point_disarm")(slot_); }

int FailPoint::failedCalls() { return control<int (*)()>("folivar_fail_point_fired")(); }

}  // namespace folivar::test
