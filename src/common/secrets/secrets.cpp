/*
 * Turns short secrets into the stored text form and back, and makes the random tokens used as
 * keys. The public encrypt and decrypt functions pick a Kind and hand over to encrypt_with or
 * decrypt_with, which derive that kind's key, run AES-256-GCM, wipe the key copy and convert to or
 * from hex. A key comes from a label and the machine identifier, which is supplied by an installed
 * source, a machine-id file or a per-user key file. The installed source is the state shared
 * between calls, and a mutex guards it. Most failures travel back as text in expected, while the
 * token generator throws.
 */
#include "common/secrets/secrets.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "common/errno_text.hpp"
#include "common/home.hpp"
#include "common/unicode_trim.hpp"
#include "core/utf8.hpp"

namespace quarn::common::secrets {
namespace {

// Written as 24 hex digits in the stored form; decrypt_with refuses another length.
constexpr std::size_t kNonceSize = 12;
// The tag sits directly behind the ciphertext, so a sealed value is this much longer than its
// plaintext.
constexpr std::size_t kTagSize = 16;

// The texts of one kind of protected value.
struct Kind {
    // A function and not a stored key, so the key is derived at the moment of use and follows a
    // change of the machine id source.
    expected<Key, std::string> (*key)();
    // Goes into error messages only; the key does not depend on it.
    std::string_view what;  // "addon config value", "env var value", "secret key"
};

// The three kinds use different labels and so different keys: a value sealed as one kind fails
// authentication when opened as another.
const Kind kAddon{&addon_config_encryption_key, "addon config value"};
const Kind kEnvVar{&env_var_encryption_key, "env var value"};
const Kind kSecretKey{&config_secret_key_encryption_key, "secret key"};

// Held just for the swap or copy of g_source, not while a source runs.
std::mutex g_source_mutex;
// Empty means the default lookup in machine_identifier.
MachineIdSource g_source;

// Hashes the label followed directly by the identifier. The same pair gives the same key, so
// changing a label, or getting another identifier, leaves values stored earlier undecryptable.
expected<Key, std::string> derive_key(std::string_view label) {
    auto id = machine_identifier();
    if (!id) return unexpected(std::move(id.error()));
    std::string input(label);
    input += *id;
    Key key{};
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), key.data());
    // The buffer holds the full key material, so it is wiped before its memory is released.
    OPENSSL_cleanse(input.data(), input.size());
    return key;
}

// Lets the early returns below free the context without a cleanup branch of their own.
struct CipherCtxDeleter {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Returns ciphertext and tag in one buffer: a 5-byte text gives 21 bytes, 5 of ciphertext and 16
// of tag. The nonce must not have been used before with this key, since GCM loses its protection
// when one repeats; encrypt_with draws a new one per call.
expected<std::vector<std::uint8_t>, std::string> aes_gcm_seal(const Key& key,
                                                              std::span<const std::uint8_t> nonce,
                                                              std::string_view plain) {
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return unexpected(std::string("the cipher context could not be created"));
    std::vector<std::uint8_t> out(plain.size() + kTagSize);
    int len = 0;
    // The order matters: choose the cipher without a key, set the nonce length, and only then
    // supply key and nonce, because the length decides how many nonce bytes are read.
    if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
            1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), out.data(), &len, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
        return unexpected(std::string("the cipher refused the value"));
    }
    int tail = 0;
    // GCM adds no padding, so the final call writes no further bytes and the tag belongs at offset
    // plain.size(). The tag can be fetched only after that call has finished the computation.
    if (EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &tail) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, out.data() + plain.size()) != 1) {
        return unexpected(std::string("the cipher refused the value"));
    }
    return out;
}

// Reverses aes_gcm_seal: the last 16 bytes are taken as the tag and the rest as ciphertext.
// Exactly 16 bytes is valid input and stands for an empty text.
expected<std::string, std::string> aes_gcm_open(const Key& key, std::span<const std::uint8_t> nonce,
                                                std::span<const std::uint8_t> sealed) {
    // Must come first, as the unsigned subtraction below would wrap around for a shorter input.
    if (sealed.size() < kTagSize) return unexpected(std::string("the ciphertext is too short"));
    const std::size_t size = sealed.size() - kTagSize;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return unexpected(std::string("the cipher context could not be created"));
    std::string out(size, '\0');
    int len = 0;
    // Same setup order as for sealing, plus the expected tag, which has to be in place before the
    // final call compares it. The const_cast is there because the control function takes a
    // non-const pointer; setting a tag only reads from it.
    if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) !=
            1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) != 1 ||
        EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len, sealed.data(),
                          static_cast<int>(size)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                            const_cast<std::uint8_t*>(sealed.data() + size)) != 1) {
        return unexpected(std::string("the cipher refused the value"));
    }
    int tail = 0;
    // The update call has already written plaintext that nothing has verified yet. Only this call
    // checks the tag, so on failure the text is wiped and an error returned in its place.
    if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1) {
        OPENSSL_cleanse(out.data(), out.size());
        return unexpected(std::string("authentication failed (wrong key or damaged value)"));
    }
    return out;
}

// Builds the stored text from a new nonce and the sealed value. Since the nonce is random,
// encrypting one text twice gives two different results, so stored values can't be compared to see
// whether their plaintexts match.
expected<std::string, std::string> encrypt_with(const Kind& kind, std::string_view plain) {
    auto key = kind.key();
    if (!key) return unexpected(std::move(key.error()));
    std::array<std::uint8_t, kNonceSize> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1)
        return unexpected("failed to encrypt " + std::string(kind.what) + ": the random source failed");
    auto sealed = aes_gcm_seal(*key, nonce, plain);
    // Done before the result is examined, so a refused value passes through the wipe too.
    OPENSSL_cleanse(key->data(), key->size());
    if (!sealed) return unexpected("failed to encrypt " + std::string(kind.what) + ": " + sealed.error());
    // A 5-character value ends up 74 characters long: 7 for the prefix, 24 for the nonce, 1 for
    // the colon and 42 for the 21 sealed bytes.
    std::string out(kProtectedPrefix);
    out += encode_hex(nonce);
    out += ':';
    out += encode_hex(*sealed);
    return out;
}

// Accepts plain text as well as protected text, so success does not prove that the value was
// encrypted. The format is checked before the key is derived, so a malformed value fails without
// touching the machine identifier.
expected<std::string, std::string> decrypt_with(const Kind& kind, std::string_view stored) {
    const std::string_view text = trim_unicode_whitespace(stored);
    if (text.empty()) return std::string();
    // Needs the full prefix: text with another version, such as "enc-v1:", also takes this path
    // and comes back as it is.
    if (!text.starts_with(kProtectedPrefix)) return std::string(text);
    const std::string what(kind.what);
    const std::string_view rest = text.substr(kProtectedPrefix.size());
    // Splits at the first colon; a second one would stay in the payload and fail there as a
    // non-hex character.
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos)
        return unexpected("encrypted " + what + " is missing nonce or payload");
    auto nonce = decode_hex(rest.substr(0, colon));
    if (!nonce) return unexpected(std::move(nonce.error()));
    auto payload = decode_hex(rest.substr(colon + 1));
    if (!payload) return unexpected(std::move(payload.error()));
    // aes_gcm_open uses whatever nonce length it is given, so the fixed length is enforced here.
    if (nonce->size() != kNonceSize) return unexpected("encrypted " + what + " has an invalid nonce size");
    auto key = kind.key();
    if (!key) return unexpected(std::move(key.error()));
    auto plain = aes_gcm_open(*key, *nonce, *payload);
    OPENSSL_cleanse(key->data(), key->size());
    if (!plain) return unexpected("failed to decrypt " + what + ": " + plain.error());
    // Authentication proves the bytes are those that were sealed, not that they are text; callers
    // get valid UTF-8 or an error.
    if (const auto bad = core::find_invalid_utf8(*plain)) {
        OPENSSL_cleanse(plain->data(), plain->size());
        return unexpected("decrypted " + what + " is not valid utf-8: invalid byte sequence at offset " +
                          std::to_string(*bad));
    }
    // Moves the string out of the expected object instead of copying the secret.
    return std::move(*plain);
}

}  // namespace

// ---- Machine identifier --------------------------------------------------------------------------

MachineIdSource set_machine_id_source(MachineIdSource source) {
    // After the swap the parameter holds the previous source, so a caller can pass the returned
    // value back in later to restore it.
    std::lock_guard lock(g_source_mutex);
    std::swap(g_source, source);
    return source;
}

expected<std::string, std::string> read_machine_id_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return unexpected(path + ": " + std::strerror(errno));
    std::string line;
    std::getline(in, line);
    const std::string_view id = trim_unicode_whitespace(line);
    // Covers an empty file and a blank first line; later lines are not looked at.
    if (id.empty()) return unexpected(path + " is empty");
    return std::string(id);
}

// Validates the folder, then opens the key file or creates it and opens it on the next pass. The
// returned text is read from the file in place, never taken from the bytes just generated, so
// processes that race to create it end up with the same identifier.
expected<std::string, std::string> user_key_identifier(const std::filesystem::path& folder) {
    const std::string dir = folder.string();
    // An existing folder is fine here; whether it is a real folder with the right owner is settled
    // below.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return unexpected(dir + ": " + errno_text(errno));
    struct stat info {};
    // lstat describes a link itself and not its target, so a link fails the folder test.
    if (::lstat(dir.c_str(), &info) != 0) return unexpected(dir + ": " + errno_text(errno));
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return unexpected(dir + " is not a folder of this user");
    const std::string path = (folder / kUserKeyFileName).string();
    // Made at most once: a complete file is linked into place, so a second process either links its
    // own or reads the one that won.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // With O_NOFOLLOW a link under this name makes the open fail with an error other than
        // ENOENT, which ends the function below instead of creating a file.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            // Checks the open descriptor, not the path, so the file examined is the one that gets
            // read.
            if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
                ::close(fd);
                return unexpected(path + " is not a file of this user");
            }
            // Takes away group and other access: mode 0644 leaves 044 after the mask and becomes
            // 0600. The result is ignored, so a failed change does not stop the key from being
            // read.
            if ((info.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
            // Enough for the file written below, which is 64 hex digits and a newline.
            std::string text(256, '\0');
            ssize_t n = -1;
            // Repeats a read that a signal interrupted before any data arrived.
            while ((n = ::read(fd, text.data(), text.size())) < 0 && errno == EINTR) {
            }
            // Saved because close may overwrite errno.
            const int error = errno;
            ::close(fd);
            if (n < 0) return unexpected(path + ": " + errno_text(error));
            text.resize(static_cast<std::size_t>(n));
            // Without a newline find returns npos, the largest value, and min keeps the whole
            // text.
            text.resize(std::min(text.size(), text.find('\n')));
            const std::string_view line = trim_unicode_whitespace(text);
            if (line.empty()) return unexpected(path + " is empty");
            return std::string(line);
        }
        // Only a missing file leads on to creation. After any other error a key may exist, and a
        // new one would not open what was encrypted under it.
        if (errno != ENOENT) return unexpected(path + ": " + errno_text(errno));
        std::array<std::uint8_t, 32> bytes{};
        if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
            return unexpected(std::string("the random source failed"));
        const std::string key = encode_hex(bytes) + "\n";
        // Lies in the same folder because a hard link can't cross file systems. mkostemp replaces
        // the X characters in this string and creates the file with mode 0600.
        std::string temp = (folder / ".machine-key-XXXXXX").string();
        const int out = ::mkostemp(temp.data(), O_CLOEXEC);
        if (out < 0) return unexpected(dir + ": " + errno_text(errno));
        // Flushed before the file gets its final name, so a reader that finds the name finds the
        // complete key.
        const bool written =
            ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(out) == 0;
        const int write_error = errno;
        ::close(out);
        // link fails if the name is taken, where a rename would replace the key another process
        // may already be using.
        const bool linked = written && ::link(temp.c_str(), path.c_str()) == 0;
        const int link_error = errno;
        ::unlink(temp.c_str());
        if (!written) return unexpected(path + ": " + errno_text(write_error));
        // EEXIST means another process was first; the next pass reads its file.
        if (!linked && link_error != EEXIST) return unexpected(path + ": " + errno_text(link_error));
    }
    // Reached when both passes found no key file, for instance because it was removed again after
    // being linked.
    return unexpected(path + " could not be read");
}

// A blank machine-id file counts as unreadable and leads to the key file too. The two sources give
// different identifiers, so values written under one can't be decrypted once the other is in
// effect. If both fail, the error carries both reasons.
expected<std::string, std::string> machine_identifier_from(const std::string& machine_id_path) {
    auto id = read_machine_id_file(machine_id_path);
    if (id) return id;
    const auto home = home_folder();
    if (!home) return unexpected(id.error() + "; no home folder for a key file");
    auto key = user_key_identifier(*home / ".ostrelterminal");
    if (!key) return unexpected(id.error() + "; " + key.error());
    return key;
}

expected<std::string, std::string> machine_identifier() {
    MachineIdSource source;
    {
        std::lock_guard lock(g_source_mutex);
        // Copied so that the source runs without the lock; one that calls set_machine_id_source
        // would otherwise block on the mutex.
        source = g_source;
    }
    auto id = source ? source() : machine_identifier_from("/etc/machine-id");
    if (!id) return unexpected("failed to derive machine identifier: " + id.error());
    return id;
}

expected<Key, std::string> addon_config_encryption_key() {
    return derive_key(kAddonConfigKeyLabel);
}
expected<Key, std::string> env_var_encryption_key() {
    return derive_key(kEnvVarKeyLabel);
}
expected<Key, std::string> config_secret_key_encryption_key() {
    return derive_key(kSecretKeyKeyLabel);
}

// ---- Addon, provider and speech secrets ----------------------------------------------------------

expected<std::string, std::string> encrypt_addon_secret(std::string_view plain) {
    return encrypt_with(kAddon, plain);
}

expected<std::string, std::string> decrypt_addon_secret(std::string_view stored) {
    return decrypt_with(kAddon, stored);
}

expected<std::string, std::string> encrypt_config_value(std::string_view value) {
    // The prefix test keeps a second save from encrypting a value twice. It looks at the untrimmed
    // text, so the prefix has to be at the very start.
    if (value.empty() || value.starts_with(kProtectedPrefix)) return std::string(value);
    return encrypt_addon_secret(value);
}

// ---- Environment profile values ------------------------------------------------------------------

expected<std::string, std::string> encrypt_env_var_value(std::string_view plain) {
    return encrypt_with(kEnvVar, plain);
}

expected<std::string, std::string> decrypt_env_var_value(std::string_view stored) {
    return decrypt_with(kEnvVar, stored);
}

expected<std::string, std::string> deserialize_env_var_value(std::string_view stored) {
    // Returning early keeps surrounding spaces: " a " stays " a " here, while
    // decrypt_env_var_value would trim it to "a".
    if (!stored.starts_with(kProtectedPrefix)) return std::string(stored);
    return decrypt_env_var_value(stored);
}

expected<std::string, std::string> serialize_env_var_value(std::string_view plain) {
    // Unlike encrypt_config_value there is no prefix test: a plain value that happens to start
    // with "enc-v2:" is encrypted and read back as typed. Pass plaintext only, as a second call
    // wraps the value again.
    if (plain.empty()) return std::string();
    return encrypt_env_var_value(plain);
}

// ---- Server keys ---------------------------------------------------------------------------------

bool is_hashed_server_secret_key(std::string_view key) {
    return trim_unicode_whitespace(key).starts_with(kHashedPrefix);
}

bool is_protected_server_secret_key(std::string_view key) {
    const std::string_view k = trim_unicode_whitespace(key);
    // Broader than kProtectedPrefix on purpose of storage: a key in another "enc-v" version is
    // kept as it stands and not encrypted as if it were plaintext.
    return k.starts_with(kHashedPrefix) || k.starts_with("enc-v");
}

expected<std::string, std::string> normalize_server_secret_key_for_storage(std::string_view key) {
    const std::string_view k = trim_unicode_whitespace(key);
    if (k.empty()) return std::string();
    // Makes the function repeatable: feeding its own result back in returns it unchanged.
    if (is_protected_server_secret_key(k)) return std::string(k);
    return encrypt_with(kSecretKey, k);
}

expected<std::string, std::string> decrypt_server_secret_key(std::string_view stored) {
    return decrypt_with(kSecretKey, stored);
}

// Drops the error text, so a caller that needs the reason should use decrypt_server_secret_key. A
// "sha256:" key comes back trimmed by way of the success path, since it lacks the encryption
// prefix.
std::string deserialize_server_secret_key(std::string_view stored) {
    auto plain = decrypt_server_secret_key(stored);
    if (!plain) return std::string(trim_unicode_whitespace(stored));
    return std::move(*plain);
}

// ---- Random tokens -------------------------------------------------------------------------------

std::string generate_random_token(std::size_t n) {
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::uint8_t> bytes(n);
    // Zero characters need no random bytes and give "". A failing source throws, as the plain
    // string result has no room for an error.
    if (n > 0 && RAND_bytes(bytes.data(), static_cast<int>(n)) != 1)
        throw std::runtime_error("The system's random source failed");
    std::string out(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        out[i] = kAlphabet[bytes[i] % kAlphabet.size()];
    return out;
}

std::string generate_server_secret_key() {
    return generate_random_token(16);
}

// ---- Hex -----------------------------------------------------------------------------------------

std::string encode_hex(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        // High digit first: 0xAF becomes "af".
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Empty text succeeds with no bytes, so callers that need a certain length check it themselves, as
// decrypt_with does for the nonce.
expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text) {
    if (text.size() % 2 != 0)
        return unexpected(std::string("encrypted secret key must contain an even number of hex characters"));
    std::vector<std::uint8_t> out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const int hi = from_hex_nibble(text[2 * i]);
        const int lo = from_hex_nibble(text[2 * i + 1]);
        // Tested before combining, because the -1 of a bad digit would otherwise be merged into
        // the byte.
        if (hi < 0 || lo < 0)
            return unexpected(std::string("encrypted secret key contains non-hex characters"));
        // "4f" gives 4 and 15, which combine to 79.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

int from_hex_nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace quarn::common::secrets
