#include "asset_builder.h"

#include "assets/asset_index.h"

#include <algorithm>
#include <atomic>
#include <brotli/encode.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <openssl/evp.h>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace quorvel::assets::builder {

namespace fs = std::filesystem;

namespace {

struct EncoderDeleter {
    void operator()(BrotliEncoderState* state) const { BrotliEncoderDestroyInstance(state); }
};

struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0)
            ::close(fd);
    }
};

std::string quoted(const fs::path& path) {
    return "\"" + path.string() + "\"";
}

Error os_error(std::string_view what, const fs::path& path, int code) {
    return Error(std::string(what) + " " + quoted(path) + ": " + Error::from_errno(code).text());
}

// Reads a whole regular file. The file is opened without blocking, so that a FIFO is refused
// instead of stalling the build, and its kind is checked on the open descriptor itself.
Result<std::vector<uint8_t>> read_regular_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return tl::unexpected(os_error("cannot open", path, errno));
    FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return tl::unexpected(os_error("cannot read", path, errno));
    if (!S_ISREG(info.st_mode))
        return fail("cannot read " + quoted(path) + ": not a regular file");

    // One byte of room beyond the size, so that the read that finds the end needs no growth.
    std::vector<uint8_t> bytes(static_cast<size_t>(info.st_size) + 1);
    size_t done = 0;
    while (true) {
        if (done == bytes.size())
            bytes.resize(bytes.size() * 2); // the file has grown since fstat
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return tl::unexpected(os_error("cannot read", path, errno));
        }
        if (got == 0)
            break;
        done += static_cast<size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

struct Source {
    fs::path file;
    std::string path;
    uintmax_t size_hint = 0; // only orders the work
};

Result<std::vector<Source>> list_files(const fs::path& web_root) {
    std::error_code error;
    const fs::file_status root_status = fs::status(web_root, error);
    if (error || !fs::is_directory(root_status))
        return fail("the web root " + quoted(web_root) + " is not a folder");

    std::vector<Source> sources;
    fs::recursive_directory_iterator it(web_root, fs::directory_options::none, error);
    for (; !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
        const fs::directory_entry& entry = *it;
        const fs::file_status own = entry.symlink_status(error);
        if (error)
            break;
        if (fs::is_directory(own))
            continue; // walked into by the iterator
        // A link to a file is carried with the file's bytes, as a static web server would serve
        // it. A link to a folder could close a loop or pull in a tree from anywhere, so it stops
        // the build; links that lead nowhere, and anything else that is not a regular file
        // (FIFOs, sockets, devices), fail when they are read.
        if (fs::is_symlink(own)) {
            std::error_code target_error;
            if (fs::is_directory(entry.status(target_error)))
                return fail("the web root holds a symbolic link to a folder, which is not supported: " +
                            quoted(entry.path()));
        }
        const std::string relative = entry.path().lexically_relative(web_root).generic_string();
        std::error_code size_error;
        const uintmax_t size = entry.file_size(size_error);
        sources.push_back({entry.path(), "/" + relative, size_error ? 0 : size});
    }
    if (error)
        return fail("cannot list the web root " + quoted(web_root) + ": " + error.message());

    std::sort(sources.begin(), sources.end(),
              [](const Source& a, const Source& b) { return a.path < b.path; });
    return sources;
}

} // namespace

Result<std::vector<uint8_t>> compress(std::span<const uint8_t> bytes, int quality) {
    // The streaming encoder rather than the one-shot call: the latter writes an empty file as a
    // single byte that declares a 16-bit window, and every stream here must declare 22 bits.
    std::unique_ptr<BrotliEncoderState, EncoderDeleter> encoder(
        BrotliEncoderCreateInstance(nullptr, nullptr, nullptr));
    if (!encoder)
        return fail("cannot start the Brotli encoder");
    const size_t bound = BrotliEncoderMaxCompressedSize(bytes.size());
    if (bound == 0 && !bytes.empty())
        return fail("the file is too large to compress");
    if (!BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_QUALITY, static_cast<uint32_t>(quality)) ||
        !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_LGWIN, WINDOW_BITS) ||
        !BrotliEncoderSetParameter(encoder.get(), BROTLI_PARAM_SIZE_HINT,
                                   static_cast<uint32_t>(std::min<size_t>(bytes.size(), 1u << 30))))
        return fail("the Brotli encoder refused its settings");

    std::vector<uint8_t> out(std::max<size_t>(bound, 16));
    size_t available_in = bytes.size();
    const uint8_t* next_in = bytes.data();
    size_t available_out = out.size();
    uint8_t* next_out = out.data();
    while (true) {
        if (!BrotliEncoderCompressStream(encoder.get(), BROTLI_OPERATION_FINISH, &available_in, &next_in,
                                         &available_out, &next_out, nullptr))
            return fail("Brotli compression failed");
        if (BrotliEncoderIsFinished(encoder.get()))
            break;
        if (available_out == 0)
            return fail("Brotli compression overran its bound");
    }
    out.resize(out.size() - available_out);
    return out;
}

std::string hash_source(std::span<const uint8_t> bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &digest_size, EVP_sha256(), nullptr);
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int length = EVP_EncodeBlock(base64, digest, static_cast<int>(digest_size));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<size_t>(length)) + "'";
}

Result<BuiltTable> build_table(const fs::path& web_root, const Options& options) {
    auto sources = list_files(web_root);
    if (!sources)
        return tl::unexpected(std::move(sources.error()));

    const size_t count = sources->size();
    BuiltTable table;
    table.files.resize(count);
    std::vector<std::optional<std::string>> hashes(count);
    std::vector<std::optional<Error>> errors(count);
    // The largest files start first, so that the few big scripts do not end up alone at the end.
    std::vector<size_t> work_order(count);
    std::iota(work_order.begin(), work_order.end(), size_t{0});
    std::stable_sort(work_order.begin(), work_order.end(),
                     [&](size_t a, size_t b) { return (*sources)[a].size_hint > (*sources)[b].size_hint; });
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};

    auto work = [&] {
        for (size_t n; !failed.load(std::memory_order_relaxed) && (n = next.fetch_add(1)) < count;) {
            const size_t i = work_order[n];
            const Source& source = (*sources)[i];
            auto bytes = read_regular_file(source.file);
            if (!bytes) {
                errors[i] = std::move(bytes.error());
                failed = true;
                return;
            }
            auto compressed = compress(*bytes, options.quality);
            if (!compressed) {
                errors[i] =
                    Error("cannot compress " + quoted(source.file) + ": " + compressed.error().text());
                failed = true;
                return;
            }
            BuiltFile& file = table.files[i];
            file.path = source.path;
            file.raw_size = bytes->size();
            file.compressed = std::move(*compressed);
            if (source.path.ends_with(".js"))
                hashes[i] = hash_source(*bytes);
        }
    };
    unsigned threads = options.threads ? options.threads : std::max(1u, std::thread::hardware_concurrency());
    threads = static_cast<unsigned>(std::min<size_t>(threads, std::max<size_t>(count, 1)));
    {
        std::vector<std::jthread> pool;
        for (unsigned t = 1; t < threads; ++t)
            pool.emplace_back(work);
        work();
    }
    for (std::optional<Error>& error : errors) {
        if (error)
            return tl::unexpected(std::move(*error));
    }

    for (size_t i = 0; i < count; ++i) {
        if (hashes[i])
            table.script_hash_sources.push_back(std::move(*hashes[i]));
        if (table.files[i].path.ends_with(".html"))
            table.pages.push_back(table.files[i].path);
    }
    return table;
}

} // namespace quorvel::assets::builder
