// MD5 and SHA-256 through OpenSSL's low-level digest functions: they run the same assembly as
// the EVP interface but need no algorithm fetch and no heap context, which is most of the cost
// of a short digest in OpenSSL 3.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "hashimpl.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <openssl/md5.h>
#include <openssl/sha.h>

#include "engine_failure.h"
#include "thread_exit.h"

namespace {

// Large pieces keep the number of read calls small; the buffer is fixed, so memory use does not
// depend on the size of the file.
constexpr std::size_t kFilePiece = 1 << 20;

struct FileCloser {
    void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

struct Md5Algorithm {
    using Context = MD5_CTX;
    using Digest = Md5Digest;
    static void init(Context* context) { MD5_Init(context); }
    static void update(Context* context, const void* data, std::size_t size) {
        MD5_Update(context, data, size);
    }
    static void final(Context* context, Digest& digest) { MD5_Final(digest.data(), context); }
};

struct Sha256Algorithm {
    using Context = SHA256_CTX;
    using Digest = Sha256Digest;
    static void init(Context* context) { SHA256_Init(context); }
    static void update(Context* context, const void* data, std::size_t size) {
        SHA256_Update(context, data, size);
    }
    static void final(Context* context, Digest& digest) { SHA256_Final(digest.data(), context); }
};

// An open cut short by a signal (a FIFO whose writer has not opened it yet) is no failure to
// open: as with a read, the check is asked and the open tried again. Opening a FIFO waits for
// its writer, and so may a read: the exit step need not wait for either.
FilePtr open_for_reading(const std::string& file_path, BetweenPieces between_pieces) {
    for (;;) {
        std::FILE* opened = nullptr;
        {
            const vesperline::AwayFromOpenSsl away;
            opened = std::fopen(file_path.c_str(), "rb");
        }
        if (opened != nullptr) {
            return FilePtr(opened);
        }
        if (errno != EINTR) {
            vesperline::raise_engine_error("Error opening file.");
        }
        if (between_pieces != nullptr && !between_pieces()) {
            vesperline::raise_engine_error("File digest interrupted.");
        }
    }
}

template <typename Algorithm>
typename Algorithm::Digest digest_of(std::string_view input) {
    // Sets OpenSSL up if nothing has yet: that is when it reads which instructions the CPU
    // offers. A libcrypto linked into the module runs no initialiser of its own at load, so a
    // digest that came first would take the plain code until some other call set OpenSSL up.
    vesperline::enter_engine_thread();
    typename Algorithm::Context context;
    typename Algorithm::Digest digest;
    Algorithm::init(&context);
    Algorithm::update(&context, input.data(), input.size());
    Algorithm::final(&context, digest);
    return digest;
}

// The digests of a byte string have no failure and the low-level digest calls queue nothing on
// OpenSSL's error queue, so only the file digests hold a scope for it.
template <typename Algorithm>
typename Algorithm::Digest digest_of_file(const std::string& file_path,
                                          BetweenPieces between_pieces) {
    const vesperline::ErrorQueueScope errors;
    // A path with a NUL in it would open the shorter path before the NUL: some other file.
    if (file_path.find('\0') != std::string::npos) {
        vesperline::raise_engine_error("Error opening file.");
    }
    FilePtr file = open_for_reading(file_path, between_pieces);
    // Reads go straight into our buffer; the stream's own buffer would only add a copy.
    std::setvbuf(file.get(), nullptr, _IONBF, 0);
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kFilePiece]);

    typename Algorithm::Context context;
    Algorithm::init(&context);
    for (;;) {
        if (between_pieces != nullptr && !between_pieces()) {
            vesperline::raise_engine_error("File digest interrupted.");
        }
        std::size_t count = 0;
        {
            const vesperline::AwayFromOpenSsl away;
            count = std::fread(buffer.get(), 1, kFilePiece, file.get());
        }
        Algorithm::update(&context, buffer.get(), count);
        if (count == kFilePiece) {
            continue;
        }
        // A short read is the end of the file or an error; telling them apart is what keeps a
        // truncated digest from being reported as the file's. A read cut short by a signal is
        // no error: the bytes it got are counted and the next piece goes on from there.
        if (std::ferror(file.get())) {
            if (errno != EINTR) {
                vesperline::raise_engine_error("Error reading file.");
            }
            std::clearerr(file.get());
            continue;
        }
        break;
    }
    typename Algorithm::Digest digest;
    Algorithm::final(&context, digest);
    return digest;
}

template <typename Digest>
std::string to_string(const Digest& digest) {
    return std::string(reinterpret_cast<const char*>(digest.data()), digest.size());
}

}  // namespace

Md5Digest md5_digest(std::string_view input) { return digest_of<Md5Algorithm>(input); }
Sha256Digest sha256_digest(std::string_view input) { return digest_of<Sha256Algorithm>(input); }

Md5Digest md5_file_digest(const std::string& file_path, BetweenPieces between_pieces) {
    return digest_of_file<Md5Algorithm>(file_path, between_pieces);
}
Sha256Digest sha256_file_digest(const std::string& file_path, BetweenPieces between_pieces) {
    return digest_of_file<Sha256Algorithm>(file_path, between_pieces);
}

std::string md5(const std::string& input) { return to_string(md5_digest(input)); }
std::string sha256(const std::string& input) { return to_string(sha256_digest(input)); }
std::string md5withfile(const std::string& file_path) {
    return to_string(md5_file_digest(file_path));
}
std::string sha256withfile(const std::string& file_path) {
    return to_string(sha256_file_digest(file_path));
}
