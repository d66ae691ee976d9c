#pragma once
// Secrets at rest in server.json, shared by the server (which writes them) and the application (which
// reads the server's own key to reach the local server).
//
// Protected form: "enc-v2:" + hex(12-byte nonce) + ":" + hex(AES-256-GCM ciphertext and 16-byte tag),
// no associated data. Each of the three kinds of protected value has its own 32-byte key,
// SHA-256(label || machine identifier), so a copied file is only fully usable on the machine that
// wrote it. Keys are derived afresh on every call (nothing is cached).

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.hpp"

namespace quarn::common::secrets {

inline constexpr std::string_view kProtectedPrefix = "enc-v2:";
inline constexpr std::string_view kHashedPrefix = "sha256:";

// Context labels of the three keys. Every build that must read the same files uses these values.
inline constexpr std::string_view kAddonConfigKeyLabel = "quarn-server addon config key";
inline constexpr std::string_view kEnvVarKeyLabel = "quarn-server environment-values key";
inline constexpr std::string_view kSecretKeyKeyLabel = "quarn-server config secret key encryption";

// ---- Machine identifier --------------------------------------------------------------------------

// Where the machine identifier comes from: machine_identifier_from("/etc/machine-id") unless replaced
// (tests, other platforms).
using MachineIdSource = std::function<expected<std::string, std::string>()>;
// Installs `source` (an empty function restores the default) and returns the one it replaces.
MachineIdSource set_machine_id_source(MachineIdSource source);
// The first line of a machine-id file, trimmed; an error when it cannot be read or is blank.
expected<std::string, std::string> read_machine_id_file(const std::string& path);
// The name of the per-user key file that stands in for a machine without an identifier.
inline constexpr std::string_view kUserKeyFileName = "machine-key";
// The per-user stand-in: the first line of <folder>/machine-key, made on first use (32 random bytes in
// hex, 0600; the folder 0700) and read afterwards. A file or folder that is a link or another user's is
// refused.
expected<std::string, std::string> user_key_identifier(const std::filesystem::path& folder);
// The identifier in `machine_id_path`; where that cannot be read, the per-user key file in
// <home>/.ostrelterminal, so that secrets can be kept on a machine without one.
expected<std::string, std::string> machine_identifier_from(const std::string& machine_id_path);
// The identifier, or "failed to derive machine identifier: {reason}".
expected<std::string, std::string> machine_identifier();

using Key = std::array<std::uint8_t, 32>;
expected<Key, std::string> addon_config_encryption_key();
expected<Key, std::string> env_var_encryption_key();
expected<Key, std::string> config_secret_key_encryption_key();

// ---- Addon, provider and speech secrets ----------------------------------------------------------

// The whole text, untrimmed, in protected form under the addon-config key.
expected<std::string, std::string> encrypt_addon_secret(std::string_view plain);
// Trimmed; blank gives ""; a text without the prefix is returned as the plain value.
expected<std::string, std::string> decrypt_addon_secret(std::string_view stored);
// What persisting does to each addon-config value: "" and values already protected stay as they are.
expected<std::string, std::string> encrypt_config_value(std::string_view value);

// ---- Environment profile values ------------------------------------------------------------------

expected<std::string, std::string> encrypt_env_var_value(std::string_view plain);
expected<std::string, std::string> decrypt_env_var_value(std::string_view stored);
// The document reader's rule: only a non-empty text that starts with the prefix (before trimming) is
// decrypted; anything else is taken as it is.
expected<std::string, std::string> deserialize_env_var_value(std::string_view stored);
// The document writer's rule: "" stays "", anything else is encrypted.
expected<std::string, std::string> serialize_env_var_value(std::string_view plain);

// ---- Server keys ---------------------------------------------------------------------------------

// True when the trimmed key starts with "sha256:" (only its hash is known).
bool is_hashed_server_secret_key(std::string_view key);
// True when the trimmed key starts with "sha256:" or "enc-v" (any version).
bool is_protected_server_secret_key(std::string_view key);
// Storage form: trimmed; blank gives ""; a protected key stays as it is; anything else is encrypted
// under the secret-key key. Fails when it cannot be encrypted (the key is never stored in clear).
expected<std::string, std::string> normalize_server_secret_key_for_storage(std::string_view key);
// Decrypts a stored "enc-v2:" key (trimmed first); other texts come back trimmed.
expected<std::string, std::string> decrypt_server_secret_key(std::string_view stored);
// The document reader's rule: the decrypted key, or the trimmed stored text when it cannot be
// decrypted (it then stays protected and logins fail until the key is set anew).
std::string deserialize_server_secret_key(std::string_view stored);

// ---- Random tokens -------------------------------------------------------------------------------

// n characters, each a random byte mod 62 mapped onto A-Z, a-z, 0-9.
std::string generate_random_token(std::size_t n);
// A new 16-character server key.
std::string generate_server_secret_key();

// ---- Hex -----------------------------------------------------------------------------------------

std::string encode_hex(std::span<const std::uint8_t> bytes);
// Two digits per byte, either case. Odd lengths and non-hex digits fail.
expected<std::vector<std::uint8_t>, std::string> decode_hex(std::string_view text);
// The value of one hex digit, or -1.
int from_hex_nibble(char c);

}  // namespace quarn::common::secrets
