#include "assets/asset_table.h"

#include "assets/table_data.h"

#include <brotli/decode.h>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>

namespace quorvel::assets {

namespace {

// The decoder's state and its small tables are allocated anew for every request. A per-thread
// arena serves them without the general allocator; what does not fit (the ring buffer of a large
// file) falls through to malloc. The arena is rewound when the decoder that used it is destroyed,
// and one thread decodes one entry at a time, so nothing in it outlives its decoder.
class DecoderArena {
public:
    static void* allocate(void* opaque, size_t size) {
        auto& arena = *static_cast<DecoderArena*>(opaque);
        const size_t rounded = (size + ALIGNMENT - 1) & ~(ALIGNMENT - 1);
        if (rounded >= size && rounded <= CAPACITY - arena.m_used) {
            void* block = arena.m_bytes + arena.m_used;
            arena.m_used += rounded;
            return block;
        }
        return std::malloc(size);
    }
    static void release(void* opaque, void* block) {
        auto& arena = *static_cast<DecoderArena*>(opaque);
        const auto* bytes = static_cast<const unsigned char*>(block);
        if (bytes >= arena.m_bytes && bytes < arena.m_bytes + CAPACITY)
            return;
        std::free(block);
    }
    void rewind() { m_used = 0; }

private:
    static constexpr size_t ALIGNMENT = alignof(std::max_align_t);
    static constexpr size_t CAPACITY = 96 * 1024;
    alignas(std::max_align_t) unsigned char m_bytes[CAPACITY];
    size_t m_used = 0;
};

// Made on a thread's first decode, so threads that never serve a file pay nothing.
DecoderArena& decoder_arena() {
    thread_local std::unique_ptr<DecoderArena> arena(new DecoderArena);
    return *arena;
}

struct DecoderDeleter {
    void operator()(BrotliDecoderState* state) const {
        BrotliDecoderDestroyInstance(state);
        decoder_arena().rewind();
    }
};

} // namespace

const Entry* AssetTable::find(std::string_view path) const noexcept {
    if (!m_data)
        return nullptr;
    const uint32_t candidate = candidate_entry(m_data->index, path);
    if (candidate >= m_data->entries.size())
        return nullptr;
    const Entry& entry = m_data->entries[candidate];
    return entry.path == path ? &entry : nullptr;
}

std::optional<std::vector<uint8_t>> AssetTable::content(std::string_view path) const {
    const Entry* entry = find(path);
    if (!entry)
        return std::nullopt;
    return decompress(*entry);
}

std::optional<std::vector<uint8_t>> AssetTable::decompress(const Entry& entry) const {
    // std::less orders pointers into different arrays too, where "<" is unspecified.
    const std::less<const Entry*> before;
    if (!m_data || before(&entry, m_data->entries.data()) ||
        !before(&entry, m_data->entries.data() + m_data->entries.size()))
        return std::nullopt; // not an entry of this table
    const auto index = static_cast<size_t>(&entry - m_data->entries.data());
    const uint64_t raw_size = m_data->raw_sizes[index];
    if (raw_size > SIZE_MAX / 2)
        return std::nullopt;

    std::unique_ptr<BrotliDecoderState, DecoderDeleter> decoder(
        BrotliDecoderCreateInstance(&DecoderArena::allocate, &DecoderArena::release, &decoder_arena()));
    if (!decoder)
        return std::nullopt;
    // The size is known, so the output is allocated once and the stream must fill it exactly:
    // a stream that wants more room, ends early or has bytes after its end is not this file.
    std::vector<uint8_t> out(static_cast<size_t>(raw_size));
    uint8_t none = 0;
    size_t available_in = entry.compressed.size();
    const uint8_t* next_in = entry.compressed.data();
    size_t available_out = out.size();
    uint8_t* next_out = out.empty() ? &none : out.data();
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in,
                                                                     &available_out, &next_out, nullptr);
    if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0 || available_out != 0)
        return std::nullopt;
    return out;
}

std::span<const std::string_view> AssetTable::script_hash_sources() const noexcept {
    return m_data ? m_data->script_hash_sources : std::span<const std::string_view>();
}

std::span<const std::string_view> AssetTable::page_hash_sources(std::string_view page_path) const noexcept {
    if (!m_data)
        return {};
    // A web root holds a handful of pages at most, so a scan beats any index here.
    for (const PageHashSources& page : m_data->pages) {
        if (page.page == page_path)
            return page.sources;
    }
    return {};
}

size_t AssetTable::size() const noexcept {
    return m_data ? m_data->entries.size() : 0;
}

std::span<const Entry> AssetTable::entries() const noexcept {
    return m_data ? m_data->entries : std::span<const Entry>();
}

} // namespace quorvel::assets
