/*
 * Computes SHA-256 digests with OpenSSL's EVP interface, from memory or from a file. Both hex()
 * forms and fileHex() follow one path: construct a Digest, feed it with update(), then call
 * finishHex() once. OpenSSL failures become std::runtime_error, file failures filesystem_error.
 */
#include "platform/Sha256.h"

#include <openssl/evp.h>

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace folivar {
namespace {

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// One digest in progress; throws when OpenSSL fails (out of memory, broken provider).
class Digest {
public:
    Digest() : context_(EVP_MD_CTX_new()) {
        if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) fail();
    }
    void update(const void* data, std::size_t size) {
        if (EVP_DigestUpdate(context_.get(), data, size) != 1) fail();
    }
    // Ends the digest: the context takes no more data afterwards. The high half of a byte comes
    // first, so 0xA7 becomes "a7".
    std::string finishHex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(context_.get(), digest, &length) != 1) fail();
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        out.reserve(length * 2);
        for (unsigned int i = 0; i < length; ++i) {
            out += kDigits[digest[i] >> 4];
            out += kDigits[digest[i] & 0x0F];
        }
        return out;
    }

private:
    [[noreturn]] static void fail() { throw std::runtime_error("SHA-256 computation failed"); }
    std::unique_ptr<EVP_MD_CTX, ContextDeleter> context_;
};

// Closes the descriptor on every way out of fileHex(), including an exception from update().
struct FileCloser {
    int fd;
    ~FileCloser() { ::close(fd); }
};

}  // namespace

std::string Sha256::hex(std::span<const std::uint8_t> bytes) {
    Digest digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finishHex();
}

std::string Sha256::hex(std::string_view bytes) {
    Digest digest;
    digest.update(bytes.data(), bytes.size());
    return digest.finishHex();
}

std::string Sha256::fileHex(const std::filesystem::path& path) {
    // Takes the error number as an argument so that errno is read before building the exception
    // can change it.
    auto failure = [&path](int error) {
        return std::filesystem::filesystem_error("Cannot read file for SHA-256", path,
                                                 std::error_code(error, std::generic_category()));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw failure(errno);
    FileCloser closer{fd};

    Digest digest;
    std::vector<char> buffer(1 << 16);
    for (;;) {
        ssize_t count = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is tried again. A short count is normal and hashed as it
        // is; 0 marks the end of the file.
        if (count < 0) {
            if (errno == EINTR) continue;
            throw failure(errno);
        }
        if (count == 0) break;
        digest.update(buffer.data(), static_cast<std::size_t>(count));
    }
    return digest.finishHex();
}

}  // namespace folivar
