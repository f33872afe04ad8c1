/*
 * Throws one exception of each kind and compares what errorText() makes of it with the text a
 * reader should see. The table pairs each throwing function with its expected text, and the loop
 * catches everything as std::exception.
 */
#include "platform/Error.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <stdexcept>
#include <system_error>

namespace folivar {
namespace {

// The two texts differ, so showing the diagnostic by mistake fails the comparison.
class SampleError : public Error {
public:
    std::string message() const override { return "The sample failed."; }
    std::string diagnostic() const override { return "sample(\"x\")"; }
};

TEST(ErrorText, EachKindOfFailureGivesItsReadableText) {
    // Taken from the error codes at run time because the wording depends on the platform. The
    // "connect" prefix given to the exceptions below must not appear in the result.
    const std::string refused = std::make_error_code(std::errc::connection_refused).message();
    const std::string missing = std::make_error_code(std::errc::no_such_file_or_directory).message();
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string text;
    } cases[] = {
        {"our error: its message, not its diagnostic", [] { throw SampleError(); }, "The sample failed."},
        {"Boost system error: the code's description",
         [] { throw boost::system::system_error(boost::asio::error::connection_refused, "connect"); }, refused},
        {"std system error: the code's description",
         [] { throw std::system_error(std::make_error_code(std::errc::connection_refused), "connect"); }, refused},
        {"file system error: the code's description, without the paths",
         [] {
             throw std::filesystem::filesystem_error("cannot open", "/no/such/file",
                                                     std::make_error_code(std::errc::no_such_file_or_directory));
         },
         missing},
        {"anything else: its own text", [] { throw std::runtime_error("bad state"); }, "bad state"},
    };
    for (const auto& c : cases) {
        try {
            c.fail();
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.name << ": nothing thrown";
        } catch (const std::exception& error) {
            // Caught by reference, the exception keeps its dynamic type, by which the kinds can be
            // told apart.
            EXPECT_EQ(errorText(error), c.text) << c.name;
        }
    }
}

}  // namespace
}  // namespace folivar
