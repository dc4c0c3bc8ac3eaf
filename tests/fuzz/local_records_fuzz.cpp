// The strict readers of the records this program keeps on disk and in the
// keychain. The first input byte picks the record:
//   'i' request intent, 'b' mutation binding: what is accepted writes back
//       to a text that reads back to the same record, written identically;
//   'm' credential manifest, 't' credential transaction: canonical formats,
//       so what is accepted writes back byte-identical;
//   anything else: credential chunks, one per line, checked against a
//       reference Base64 decoder; what the store reads, it writes back to the
//       same chunks and manifest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/digest.hpp"
#include "core/json.hpp"
#include "state/credentials.hpp"
#include "state/intents.hpp"
#include "state/mutation_identity.hpp"

namespace {

// A refused text has nothing to check. An accepted record is written, read back and written again,
// and both writes must match. The field comparison then catches a field that encoding drops or
// changes, even when the text itself stays stable.
void check_intent(std::string_view text) {
    auto record = config::parse_intent(text);
    if (!record) return;
    const std::string written = config::encode_intent(*record);
    auto again = config::parse_intent(written);
    if (!again || config::encode_intent(*again) != written) std::abort();
    if (again->key != record->key || again->principal_id != record->principal_id ||
        again->body_sha256 != record->body_sha256 || again->schema != record->schema ||
        again->created != record->created)
        std::abort();
}

// The same round trip as for intents, for mutation bindings, comparing all seven fields that are
// read back.
void check_binding(std::string_view text) {
    auto binding = mutation_identity::parse_binding(text);
    if (!binding) return;
    const std::string written = mutation_identity::encode_binding(*binding);
    auto again = mutation_identity::parse_binding(written);
    if (!again || mutation_identity::encode_binding(*again) != written) std::abort();
    if (again->endpoint != binding->endpoint || again->account_id != binding->account_id ||
        again->key != binding->key || again->method != binding->method || again->path != binding->path ||
        again->principal_id != binding->principal_id || again->schema != binding->schema)
        std::abort();
}

void check_manifest(std::string_view text) {
    auto m = credentials::manifest(text);
    // Both a reader error and an empty result end the check. An accepted manifest must encode to
    // exactly the input bytes.
    if (!m.ok() || !m.value()) return;
    if (credentials::encode_manifest(**m) != text) std::abort();
}

void check_transaction(std::string_view text) {
    auto t = credentials::transaction(text);
    if (!t.ok()) return;
    // Transactions are canonical too, so any accepted text must come back byte for byte.
    if (credentials::encode_transaction(t.value()) != text) std::abort();
}

// An in-memory SecretStore over an ordered map. std::less<> lets find take a string_view without
// building a std::string. The compare operations report false, not an error, when the key is
// missing or the value differs. clear_corrupt always reports false.
class MemoryStore final : public credentials::SecretStore {
public:
    std::map<std::string, std::string, std::less<>> items;

    Result<secret::Secret> get(std::string_view key) override {
        auto it = items.find(key);
        if (it == items.end()) return credentials::not_found();
        return secret::Secret(std::string(it->second));
    }
    Status set(std::string_view key, std::string_view value) override {
        items[std::string(key)] = std::string(value);
        return {};
    }
    Status remove(std::string_view key) override {
        if (auto it = items.find(key); it != items.end()) items.erase(it);
        return {};
    }
    Result<bool> compare_and_set(std::string_view key, std::string_view expected, std::string_view value) override {
        auto it = items.find(key);
        if (it == items.end() || it->second != expected) return false;
        it->second = std::string(value);
        return true;
    }
    Result<bool> compare_and_delete(std::string_view key, std::string_view expected) override {
        auto it = items.find(key);
        if (it == items.end() || it->second != expected) return false;
        items.erase(it);
        return true;
    }
    Result<bool> clear_corrupt(std::string_view) override { return false; }
};

// RFC 4648 Base64 with padding, only in its canonical spelling: the text
// must be exactly what encoding its bytes gives.
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Packs each group of up to three bytes into 24 bits, with missing bytes as zero. It writes n + 1
// alphabet characters and then pads to four. For example, "M" (0x4D) gives v = 0x4D0000, so its
// 6-bit indices are 19 and 16, and the output is "TQ==".
std::string reference_encode(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t v = 0;
        for (std::size_t j = 0; j < 3; ++j)
            v = (v << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0u);
        for (std::size_t j = 0; j < 4; ++j) out += j <= n ? kAlphabet[(v >> (18 - 6 * j)) & 63] : '=';
    }
    return out;
}

// Takes in 6 bits per character and gives out a byte whenever at least 8 are held. Higher bits
// shift out of the 32-bit word harmlessly. Reading stops at the first '='.
std::optional<std::string> reference_decode(std::string_view text) {
    std::string bits;
    std::uint32_t v = 0;
    int held = 0;
    for (const char c : text) {
        if (c == '=') break;
        const std::size_t d = kAlphabet.find(c);
        if (d == std::string_view::npos) return std::nullopt;
        v = (v << 6) | static_cast<std::uint32_t>(d);
        held += 6;
        if (held >= 8) {
            held -= 8;
            bits += static_cast<char>((v >> held) & 0xFF);
        }
    }
    // Re-encoding enforces the canonical spelling. "TR==" also decodes to "M", but it encodes back
    // as "TQ==" and is refused. Nonzero leftover bits, misplaced padding and text after '=' are
    // caught the same way.
    if (reference_encode(bits) != text) return std::nullopt;
    return bits;
}

void check_chunks(std::string_view input) {
    static const std::string kKey(64, 'a');
    static const std::string kId = "000102030405060708090a0b0c0d0e0f";
    std::vector<std::string_view> chunks;
    // The loop runs while start <= size. So empty input gives one empty chunk, and a trailing line
    // feed gives an empty last chunk. Without a line feed, min clamps npos to the size and the
    // loop ends.
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        chunks.push_back(input.substr(start, end - start));
        start = end + 1;
    }
    if (chunks.size() > 64) return;

    std::optional<std::string> value = std::string();
    // The expected value is reset at the first bad chunk, which also stops the loop. Every chunk
    // must be non-empty. Every chunk but the last must hold exactly kChunkBytes.
    for (std::size_t i = 0; i < chunks.size() && value; ++i) {
        auto bytes = reference_decode(chunks[i]);
        const bool last = i + 1 == chunks.size();
        if (!bytes || bytes->empty() || bytes->size() > credentials::kChunkBytes ||
            (!last && bytes->size() != credentials::kChunkBytes))
            value.reset();
        else
            *value += *bytes;
    }
    if (value && !json::valid_utf8(*value)) value.reset();

    credentials::Manifest m;
    m.generation = {kId, chunks.size()};
    // For refused chunks, the manifest uses the smallest total that this many chunks could carry.
    // For example, three chunks give 2 × kChunkBytes + 1.
    m.bytes = value ? value->size() : (chunks.size() - 1) * credentials::kChunkBytes + 1;
    m.sha256 = digest::sha256_hex(value ? std::string_view(*value) : input);
    MemoryStore store;
    for (std::size_t i = 0; i < chunks.size(); ++i) store.items[credentials::chunk_name(kKey, kId, i)] = chunks[i];

    auto read = credentials::read_generation(store, kKey, m);
    // The store must read the generation exactly when the reference decoder and the UTF-8 check
    // accept the chunks.
    if (read.ok() != value.has_value()) std::abort();
    if (!read.ok()) return;
    if (read.value().view() != *value) std::abort();

    MemoryStore fresh;
    // Fills the identifier bytes with 0, 1, 2, and so on. Bytes 0 to 15 spell kId in hex, so the
    // fresh write can be compared under the same chunk names.
    auto fixed_id = [](unsigned char* out, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i);
        return true;
    };
    // Writing the value back must reproduce the manifest stored under kKey and each original chunk
    // text.
    if (!credentials::write_generation(fresh, kKey, *value, fixed_id).ok()) std::abort();
    if (fresh.items.at(kKey) != credentials::encode_manifest(m)) std::abort();
    for (std::size_t i = 0; i < chunks.size(); ++i)
        if (fresh.items.at(credentials::chunk_name(kKey, kId, i)) != chunks[i]) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An empty input has no selector byte. Every other input passes on all bytes after the first
    // one.
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0]) {
        case 'i': check_intent(input); break;
        case 'b': check_binding(input); break;
        case 'm': check_manifest(input); break;
        case 't': check_transaction(input); break;
        default: check_chunks(input); break;
    }
    return 0;
}
