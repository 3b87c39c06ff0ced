/*
 * Turns a written secret into key bytes, a delivery id into header-safe text, and both into the
 * signature header. The signature covers the id exactly as passed in, so the caller escapes it
 * first and sends that same text as the header. Decoding checks the alphabet and padding itself
 * before OpenSSL sees the text.
 */
#include "plugins/internal/sidecar/standard_webhooks.h"

#include <openssl/evp.h>

#include "plugins/internal/sidecar/signature.h"

namespace sidecar {
namespace {

constexpr std::string_view kSecretPrefix = "whsec_";

bool IsBase64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Padded standard base64: groups of four, "=" only as the last one or two.
// EVP_DecodeBlock itself skips white space and takes "=" anywhere.
bool IsPaddedBase64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return false;
  std::size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  // At most two "=" were set aside, so in "A===" the first one is still checked here and fails.
  for (char c : text.substr(0, text.size() - padding)) {
    if (!IsBase64Char(c)) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> DecodeStandardSecret(std::string_view text) {
  if (!text.starts_with(kSecretPrefix)) return std::nullopt;
  text.remove_prefix(kSecretPrefix.size());
  // The size limit also keeps the cast to int below in range.
  if (!IsPaddedBase64(text) || text.size() > 4096) return std::nullopt;
  std::string key(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts the zero bytes that padding stands for.
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  // "AP8=" decodes to three bytes with one padding sign, which leaves the two bytes 00 ff.
  key.resize(static_cast<std::size_t>(n) - padding);
  if (key.empty()) return std::nullopt;
  return key;
}

std::string StandardWebhookId(std::string_view deliveryID) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(deliveryID.size());
  for (char c : deliveryID) {
    // A plain char may be negative from 0x80 up, which would break the comparisons and the digit
    // lookups.
    const auto byte = static_cast<unsigned char>(c);
    if (byte > ' ' && byte < 0x7f && byte != '%') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

std::string StandardSignatures(std::span<const std::string> keys, std::string_view id,
                               std::int64_t timestamp, std::string_view body) {
  const std::string seconds = std::to_string(timestamp);
  std::string out;
  for (const std::string& key : keys) {
    const std::string mac = HmacSha256(key, {id, ".", seconds, ".", body});
    // One failed key drops the signatures already built, so the header is never partial.
    if (mac.empty()) return {};
    unsigned char encoded[64 + 1];  // 4 * ceil(32 / 3) and the NUL
    const int n = EVP_EncodeBlock(encoded, reinterpret_cast<const unsigned char*>(mac.data()),
                                  static_cast<int>(mac.size()));
    if (!out.empty()) out += ' ';
    out += "v1,";
    // `n` leaves out the closing NUL: 32 MAC bytes give 44 characters.
    out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace sidecar
