// What the libcrypto primitives cost with nothing around them: the baseline that bench/run.py
// sets the module's figures against. Each mode runs its operations, interleaved, for a number of
// samples and prints one JSON line per operation with the time of every sample (ns per
// operation) and a digest of its output, so the caller can check that both sides did the same
// work. The caller runs this several times between its own measurements, so both sides see the
// same machine.
//
//   vesperline_raw_baseline aes --bytes N --key K --iv V --samples S --inner I
//   vesperline_raw_baseline rsa --private-key FILE --public-key FILE --message TEXT
//                               --samples S --inner-private I --inner-public J
//   vesperline_raw_baseline rsa-fresh --private-keys FILE,FILE,... --public-keys FILE,FILE,...
//                                     --message TEXT --samples S --inner-private I --inner-public J
//   vesperline_raw_baseline genkey --samples S
//
// The AES input is N bytes of the pattern 'a' + i % 26; bench/run.py builds the same text.

// The RSA primitives measured here are the deprecated ones the module is built on.
#define OPENSSL_SUPPRESS_DEPRECATED

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace {

// The free function is a template argument, so the deleter holds no state. unique_ptr skips the
// deleter for a null pointer, so a failed allocation may be held here and tested afterwards.
template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* object) const noexcept { Free(object); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;

// BIO_free returns an int, which does not fit the void function that Deleter expects; this wrapper
// drops the result.
void free_bio(BIO* bio) { BIO_free(bio); }

using CipherPtr = Owned<EVP_CIPHER, EVP_CIPHER_free>;
using CipherContextPtr = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using BioPtr = Owned<BIO, free_bio>;
using RsaPtr = Owned<RSA, RSA_free>;

using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

// Adds OpenSSL's queued errors to the message and ends the process with status 2. std::exit does
// not unwind the stack, so callers' locals are not destroyed. As results are printed after
// measuring, a failure during measurement leaves no JSON line behind.
[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "vesperline_raw_baseline: %s\n", message.c_str());
    ERR_print_errors_fp(stderr);
    std::exit(2);
}

class Options {
public:
    // Starts at 2 because argv[1] is the mode. Arguments are taken in pairs: "--samples 10" is
    // stored as "samples" with the value "10". A repeated name keeps its last value, and a value
    // may itself begin with dashes, since just the name's position is tested.
    Options(int argc, char** argv) {
        for (int i = 2; i < argc; i += 2) {
            if (std::strncmp(argv[i], "--", 2) != 0 || i + 1 >= argc) {
                die(std::string("bad argument: ") + argv[i]);
            }
            values_[argv[i] + 2] = argv[i + 1];
        }
    }
    // For options without a default: a missing one ends the run, so callers need not test the
    // result.
    std::string text(const std::string& name) const {
        auto found = values_.find(name);
        if (found == values_.end()) {
            die("missing --" + name);
        }
        return found->second;
    }
    // strtol reads the leading decimal digits and stops at the first other character, so "10k"
    // gives 10 and text without a number gives 0. The fallback applies just when the option is
    // absent.
    long number(const std::string& name, long fallback) const {
        auto found = values_.find(name);
        return found == values_.end() ? fallback : std::strtol(found->second.c_str(), nullptr, 10);
    }

private:
    std::map<std::string, std::string> values_;
};

std::string hex_sha256(const unsigned char* data, std::size_t size) {
    unsigned char digest[32];
    unsigned int length = 0;
    if (!EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr)) {
        die("sha256 failed");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        // High half first, so the byte 0xa7 becomes "a7" and a 32-byte digest becomes 64
        // characters.
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// One operation under measurement: `run` performs it once; `check` digests its last output.
struct Operation {
    // Printed into the JSON line without escaping, so it must hold no quotes, backslashes or
    // control characters.
    std::string name;
    // Also the divisor that turns a sample's time into a time per operation, so it must be at
    // least 1.
    long inner;  // operations per timed sample
    // The closures hold references to locals of the run_ function that builds them, so measure and
    // print must be called before that function returns.
    std::function<void()> run;
    // May be empty where the output differs from run to run; print then writes an empty check.
    std::function<std::string()> check;
    std::vector<double> samples_ns;
};

// Warms every operation up, then takes the samples round-robin over the operations, so that a
// disturbance of the machine lands on all of them alike.
void measure(std::vector<Operation>& operations, long samples, long warmup) {
    // These runs are untimed but otherwise real: they overwrite the shared buffers and advance any
    // counter that the closure keeps.
    for (Operation& op : operations) {
        for (long i = 0; i < warmup; ++i) {
            op.run();
        }
    }
    // Samples form the outer loop: operations A and B with three samples run as A B A B A B.
    for (long s = 0; s < samples; ++s) {
        for (Operation& op : operations) {
            // The clock is read outside the inner loop, so its own cost is spread over `inner`
            // operations.
            const auto start = Clock::now();
            for (long i = 0; i < op.inner; ++i) {
                op.run();
            }
            // The time is taken before push_back, so growth of the vector is not counted in the
            // sample.
            const std::chrono::duration<double, std::nano> spent = Clock::now() - start;
            // For example, 2,000,000 ns spent on an inner count of 1000 is stored as 2000 ns.
            op.samples_ns.push_back(spent.count() / static_cast<double>(op.inner));
        }
    }
}

// Calls each check once, after the measurement, so hashing and comparing done there cost no sample
// any time.
void print(const std::vector<Operation>& operations) {
    for (const Operation& op : operations) {
        // The string that check returns lives until the end of the whole printf call, so its c_str
        // pointer stays valid while it is printed.
        std::printf("{\"op\": \"%s\", \"inner\": %ld, \"check\": \"%s\", \"samples_ns\": [",
                    op.name.c_str(), op.inner, op.check ? op.check().c_str() : "");
        for (std::size_t i = 0; i < op.samples_ns.size(); ++i) {
            std::printf("%s%.1f", i ? ", " : "", op.samples_ns[i]);
        }
        std::printf("]}\n");
    }
    std::fflush(stdout);
}

// --- AES: one-shot EVP over a preallocated output buffer ---------------------------------

// The whole one-shot sequence per call: context, init, update, final, free.
std::size_t cipher_once(const EVP_CIPHER* cipher, bool encrypt, const unsigned char* key,
                        const unsigned char* iv, const Bytes& in, Bytes& out) {
    // A new context for every call, so that its allocation and release are part of the measured
    // cost.
    CipherContextPtr ctx(EVP_CIPHER_CTX_new());
    // The null test comes first, so init never sees a missing context. The iv may be null for ECB,
    // which uses none.
    if (!ctx || !EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key, iv, encrypt ? 1 : 0)) {
        die("cipher init failed");
    }
    int produced = 0;
    int last = 0;
    // Update may hold back a block, so final must continue at out + produced. With the default
    // padding, encrypting 20 bytes gives 16 from update and 16 from final, 32 in all; decrypting
    // those 32 gives 16 and then 4. When encrypting, out needs room for the padded length.
    if (!EVP_CipherUpdate(ctx.get(), out.data(), &produced, in.data(),
                          static_cast<int>(in.size())) ||
        !EVP_CipherFinal_ex(ctx.get(), out.data() + produced, &last)) {
        die("cipher failed");
    }
    return static_cast<std::size_t>(produced + last);
}

int run_aes(const Options& options) {
    const long size = options.number("bytes", 1 << 20);
    const std::string key = options.text("key");
    const std::string iv = options.text("iv");
    // Longer values pass, but AES-128 reads just the first 16 bytes of each. The iv is required
    // for the whole mode, although the ECB operation does not use it.
    if (key.size() < 16 || iv.size() < 16) {
        die("key and iv need 16 bytes");
    }
    const auto* key_bytes = reinterpret_cast<const unsigned char*>(key.data());
    const auto* iv_bytes = reinterpret_cast<const unsigned char*>(iv.data());

    // Fetched once, ahead of the measurement, so that the timed calls do not pay for looking up
    // the algorithm.
    CipherPtr cbc(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
    CipherPtr ecb(EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr));
    if (!cbc || !ecb) {
        die("cipher fetch failed");
    }

    Bytes plain(static_cast<std::size_t>(size));
    for (std::size_t i = 0; i < plain.size(); ++i) {
        plain[i] = static_cast<unsigned char>('a' + i % 26);
    }
    // PKCS#7 padding adds 1 to 16 bytes, a whole block when the input already ends on a block
    // boundary: 20 bytes become 32, and 32 become 48.
    const std::size_t padded = (plain.size() / 16 + 1) * 16;
    Bytes cbc_out(padded), ecb_out(padded), dec_out(padded);
    std::size_t cbc_len = cipher_once(cbc.get(), true, key_bytes, iv_bytes, plain, cbc_out);
    // The decrypt operation needs a copy of its own, because the encrypt operation writes to
    // cbc_out on every run. The copy is cut to the length that was really produced.
    Bytes ciphertext(cbc_out.begin(), cbc_out.begin() + static_cast<long>(cbc_len));
    std::size_t ecb_len = 0;
    std::size_t dec_len = 0;

    const long inner = options.number("inner", 1);
    std::vector<Operation> ops;
    // The closure stores the length of its last output, and check hashes exactly that many bytes.
    ops.push_back({"aes-128-cbc-encrypt", inner,
                   [&] { cbc_len = cipher_once(cbc.get(), true, key_bytes, iv_bytes, plain,
                                               cbc_out); },
                   [&] { return hex_sha256(cbc_out.data(), cbc_len); }, {}});
    // A correct decryption gives the digest of the plain pattern itself.
    ops.push_back({"aes-128-cbc-decrypt", inner,
                   [&] { dec_len = cipher_once(cbc.get(), false, key_bytes, iv_bytes,
                                               ciphertext, dec_out); },
                   [&] { return hex_sha256(dec_out.data(), dec_len); }, {}});
    ops.push_back({"aes-128-ecb-encrypt", inner,
                   [&] { ecb_len = cipher_once(ecb.get(), true, key_bytes, nullptr, plain,
                                               ecb_out); },
                   [&] { return hex_sha256(ecb_out.data(), ecb_len); }, {}});
    measure(ops, options.number("samples", 10), options.number("warmup", 3));
    print(ops);
    return 0;
}

// --- RSA: the four PKCS#1 v1.5 primitives on keys parsed once -----------------------------

std::string read_file(const std::string& path) {
    // The file is closed when the pointer leaves scope; fclose is not called for a null one.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                         std::fclose);
    if (!file) {
        die("cannot open " + path);
    }
    std::string text;
    char buffer[4096];
    std::size_t count;
    // Appending by count rather than as a C string keeps NUL bytes in the text.
    while ((count = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) {
        text.append(buffer, count);
    }
    return text;
}

RsaPtr parse_key(const std::string& pem, bool is_private) {
    // The BIO reads the string's memory in place, so pem must outlive it. The RSA object returned
    // keeps nothing of either.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    RsaPtr rsa(is_private ? PEM_read_bio_RSAPrivateKey(bio.get(), nullptr, nullptr, nullptr)
                          : PEM_read_bio_RSAPublicKey(bio.get(), nullptr, nullptr, nullptr));
    if (!rsa) {
        die(is_private ? "private key does not load" : "public key does not load");
    }
    return rsa;
}

int run_rsa(const Options& options) {
    RsaPtr pri = parse_key(read_file(options.text("private-key")), true);
    RsaPtr pub = parse_key(read_file(options.text("public-key")), false);
    const std::string message = options.text("message");
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    const int msg_len = static_cast<int>(message.size());
    // The modulus length in bytes, 256 for a 2048-bit key. It sizes the buffers for both keys, so
    // the two files must hold one pair.
    const int size = RSA_size(pri.get());

    Bytes signature(size), recovered(size), ciphertext(size), decrypted(size);
    int recovered_len = 0;
    int decrypted_len = 0;
    // The primitives return -1 on failure and otherwise a byte count, so 0 is a valid result for
    // an empty message. Handing the count back lets the decrypt closures record it.
    auto expect = [](int result) {
        if (result < 0) {
            die("rsa primitive failed");
        }
        return result;
    };
    // Both buffers must be filled before measuring: the private decrypt is warmed up before the
    // public encrypt has run, and would otherwise be given a block of zeros.
    expect(RSA_private_encrypt(msg_len, msg, signature.data(), pri.get(), RSA_PKCS1_PADDING));
    expect(RSA_public_encrypt(msg_len, msg, ciphertext.data(), pub.get(), RSA_PKCS1_PADDING));

    const long inner_private = options.number("inner-private", 1);
    const long inner_public = options.number("inner-public", 1);
    // The length is compared first, so std::equal never reads past the end of the message.
    const auto matches = [&](const Bytes& out, int len) {
        return len == msg_len && std::equal(out.begin(), out.begin() + len, msg);
    };
    std::vector<Operation> ops;
    // The padding for private-key encryption is fixed, not random, so the same key and message
    // give the same block and its digest can be compared between programs.
    ops.push_back({"rsa-private-encrypt", inner_private,
                   [&] { expect(RSA_private_encrypt(msg_len, msg, signature.data(), pri.get(),
                                                    RSA_PKCS1_PADDING)); },
                   [&] { return hex_sha256(signature.data(), signature.size()); }, {}});
    ops.push_back({"rsa-private-decrypt", inner_private,
                   [&] { decrypted_len = expect(RSA_private_decrypt(
                             size, ciphertext.data(), decrypted.data(), pri.get(),
                             RSA_PKCS1_PADDING)); },
                   [&] { return std::string(matches(decrypted, decrypted_len) ? "ok" : "bad"); },
                   {}});
    // This padding is random, so a digest would differ on every run and there is no check. The
    // output is still used: the private decrypt of the next round reads this same buffer.
    ops.push_back({"rsa-public-encrypt", inner_public,
                   [&] { expect(RSA_public_encrypt(msg_len, msg, ciphertext.data(), pub.get(),
                                                   RSA_PKCS1_PADDING)); },
                   nullptr, {}});
    ops.push_back({"rsa-public-decrypt", inner_public,
                   [&] { recovered_len = expect(RSA_public_decrypt(
                             size, signature.data(), recovered.data(), pub.get(),
                             RSA_PKCS1_PADDING)); },
                   [&] { return std::string(matches(recovered, recovered_len) ? "ok" : "bad"); },
                   {}});
    measure(ops, options.number("samples", 10), options.number("warmup", 20));
    print(ops);
    return 0;
}

// --- RSA: each operation parses its key afresh, keys taken in turn -------------------------

// The least a PKCS#1 key text costs: OpenSSL's PEM framing (label, header, Base64), then the
// PKCS#1 DER decoder. The key is new to the library, so the operation that follows pays the
// key's first-use setup (Montgomery contexts, blinding) as well.
RsaPtr parse_pkcs1(const std::string& pem, bool is_private) {
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* der = nullptr;
    long length = 0;
    // On success the three buffers belong to this function. The header is not acted on, so the DER
    // must be unencrypted.
    if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1) {
        die("PEM framing failed");
    }
    // The d2i functions advance the pointer they are given, so a copy is passed and der keeps the
    // address to free.
    const unsigned char* next = der;
    RsaPtr rsa(is_private ? d2i_RSAPrivateKey(nullptr, &next, length)
                          : d2i_RSAPublicKey(nullptr, &next, length));
    OPENSSL_free(name);
    OPENSSL_free(header);
    // Wiped before it is freed, since it may hold a private key.
    OPENSSL_clear_free(der, static_cast<std::size_t>(length));
    if (!rsa) {
        die("PKCS#1 DER does not decode");
    }
    return rsa;
}

std::vector<std::string> read_files(const std::string& paths) {
    std::vector<std::string> texts;
    std::size_t start = 0;
    // For "a,b" the passes start at 0 and 2, and start becomes 4, past the size of 3, which ends
    // the loop. A missing comma counts as one at the end of the text, so the last path needs no
    // special case.
    while (start <= paths.size()) {
        const std::size_t comma = std::min(paths.find(',', start), paths.size());
        texts.push_back(read_file(paths.substr(start, comma - start)));
        start = comma + 1;
    }
    return texts;
}

int run_rsa_fresh(const Options& options) {
    const std::vector<std::string> pri_texts = read_files(options.text("private-keys"));
    const std::vector<std::string> pub_texts = read_files(options.text("public-keys"));
    // Keys are paired by position: the public key at index i must belong to the private key at
    // index i.
    if (pri_texts.size() != pub_texts.size()) {
        die("as many public keys as private keys, please");
    }
    const std::string message = options.text("message");
    const auto* msg = reinterpret_cast<const unsigned char*>(message.data());
    const int msg_len = static_cast<int>(message.size());

    // A ciphertext and a signature of the message for each pair, made beforehand.
    std::vector<Bytes> ciphertexts, signatures;
    for (std::size_t i = 0; i < pri_texts.size(); ++i) {
        // A private key also holds the public exponent, so this one parsed key makes both blocks.
        // It is dropped at the end of the pass, and the timed operations parse their own. Buffers
        // are sized per key, so pairs may differ in length.
        RsaPtr pri = parse_pkcs1(pri_texts[i], true);
        Bytes ciphertext(RSA_size(pri.get())), signature(RSA_size(pri.get()));
        if (RSA_public_encrypt(msg_len, msg, ciphertext.data(), pri.get(), RSA_PKCS1_PADDING) < 0 ||
            RSA_private_encrypt(msg_len, msg, signature.data(), pri.get(), RSA_PKCS1_PADDING) < 0) {
            die("rsa primitive failed");
        }
        ciphertexts.push_back(std::move(ciphertext));
        signatures.push_back(std::move(signature));
    }

    // Shared by the four operations, with room for the output of a key of up to 32768 bits.
    Bytes out(4096);
    int last = 0;
    // Stays false after the first mismatch. Both decrypt operations share it, so one wrong result
    // turns both verdicts to "bad".
    bool all_match = true;
    // Shared by the four operations and advanced by warm-up runs too. With three pairs and inner
    // counts of 1, a round starting at turn 0 uses pairs 0, 1, 2, 0 and the next one starts at
    // pair 1.
    std::size_t turn = 0;
    // One operation on the next pair's key, parsed for this operation alone.
    const auto fresh = [&](bool is_private, auto primitive, const std::vector<Bytes>* inputs,
                           bool decrypts) {
        // The parameters of `fresh` are copied because they are gone once it returns; the rest are
        // locals of run_rsa_fresh and are held by reference.
        return [&, is_private, primitive, inputs, decrypts] {
            const std::size_t i = turn++ % pri_texts.size();
            RsaPtr rsa = parse_pkcs1(is_private ? pri_texts[i] : pub_texts[i], is_private);
            // Without prepared inputs the operation encrypts the message. Otherwise it takes the
            // block made for pair i, which must match the key parsed just above.
            const unsigned char* in = inputs ? (*inputs)[i].data() : msg;
            const int in_len = inputs ? static_cast<int>((*inputs)[i].size()) : msg_len;
            last = primitive(in_len, in, out.data(), rsa.get(), RSA_PKCS1_PADDING);
            if (last < 0) {
                die("rsa primitive failed");
            }
            // The comparison happens on every decrypt, inside the timed part, so a mismatch in any
            // run is caught and not just one in the last.
            if (decrypts) {
                all_match = all_match && last == msg_len &&
                            std::equal(msg, msg + msg_len, out.data());
            }
        };
    };
    const auto verdict = [&] { return std::string(all_match ? "ok" : "bad"); };
    const long inner_private = options.number("inner-private", 1);
    const long inner_public = options.number("inner-public", 1);
    std::vector<Operation> ops;
    ops.push_back({"rsa-fresh-private-encrypt", inner_private,
                   fresh(true, RSA_private_encrypt, nullptr, false), nullptr, {}});
    ops.push_back({"rsa-fresh-private-decrypt", inner_private,
                   fresh(true, RSA_private_decrypt, &ciphertexts, true), verdict, {}});
    ops.push_back({"rsa-fresh-public-encrypt", inner_public,
                   fresh(false, RSA_public_encrypt, nullptr, false), nullptr, {}});
    ops.push_back({"rsa-fresh-public-decrypt", inner_public,
                   fresh(false, RSA_public_decrypt, &signatures, true), verdict, {}});
    measure(ops, options.number("samples", 10), options.number("warmup", 5));
    print(ops);
    return 0;
}

// --- Key generation: RSA_generate_key and the two PKCS#1 PEM writes ------------------------

void generate_once() {
    // A new 2048-bit key each time, with public exponent 65537.
    RsaPtr rsa(RSA_generate_key(2048, RSA_F4, nullptr, nullptr));
    if (!rsa) {
        die("key generation failed");
    }
    BioPtr pri(BIO_new(BIO_s_mem()));
    BioPtr pub(BIO_new(BIO_s_mem()));
    // No cipher is passed, so the private key is written as unencrypted PEM, into a memory BIO
    // that is freed on return.
    if (!pri || !pub ||
        !PEM_write_bio_RSAPrivateKey(pri.get(), rsa.get(), nullptr, nullptr, 0, nullptr,
                                     nullptr) ||
        !PEM_write_bio_RSAPublicKey(pub.get(), rsa.get())) {
        die("PEM write failed");
    }
}

int run_genkey(const Options& options) {
    std::vector<Operation> ops;
    // There is no check, as every key is different, and the inner count is fixed at 1.
    ops.push_back({"rsa-genkey-pem", 1, generate_once, nullptr, {}});
    measure(ops, options.number("samples", 5), options.number("warmup", 1));
    print(ops);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    // Parsed before the mode is looked at, so a malformed option ends the run whatever the mode.
    // With no arguments the loop does nothing and the usage text follows.
    const Options options(argc, argv);
    if (mode == "aes") {
        return run_aes(options);
    }
    if (mode == "rsa") {
        return run_rsa(options);
    }
    if (mode == "rsa-fresh") {
        return run_rsa_fresh(options);
    }
    if (mode == "genkey") {
        return run_genkey(options);
    }
    if (mode == "version") {
        std::printf("{\"openssl\": \"%s\"}\n", OpenSSL_version(OPENSSL_VERSION));
        return 0;
    }
    std::fprintf(stderr, "usage: %s aes|rsa|rsa-fresh|genkey|version [--option value]...\n",
                 argv[0]);
    return 2;
}
