/*
 * Queues entries in the order they are added and turns the queue into a ZIP in one pass. The
 * adding methods only append to entries_ or set a flag and return the builder for chaining;
 * libarchive comes in when bytes() runs, and writeTo() saves the string it returns. bytes() is
 * const and starts a fresh writer, so a builder can be extended and built again.
 */
#include "support/ZipBuilder.h"

#include <archive.h>
#include <archive_entry.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace folivar::test {

ZipBuilder& ZipBuilder::file(std::string name, std::string content) {
    entries_.push_back({Kind::file, std::move(name), std::move(content)});
    return *this;
}

ZipBuilder& ZipBuilder::folder(std::string name) {
    entries_.push_back({Kind::folder, std::move(name), {}});
    return *this;
}

ZipBuilder& ZipBuilder::symlink(std::string name, std::string target) {
    entries_.push_back({Kind::symlink, std::move(name), std::move(target)});
    return *this;
}

ZipBuilder& ZipBuilder::zeros(std::string name, std::uint64_t size) {
    entries_.push_back({Kind::zeros, std::move(name), {}, size});
    return *this;
}

ZipBuilder& ZipBuilder::stored() {
    // One flag covers the whole archive, entries added before this call included, because bytes()
    // reads it once before writing any entry.
    stored_ = true;
    return *this;
}

std::string ZipBuilder::bytes() const {
    std::string out;
    std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_new(), archive_write_free);
    archive_write_set_format_zip(writer.get());
    if (stored_) archive_write_set_options(writer.get(), "zip:compression=store");
    // libarchive hands over finished output here; the context is the string passed to
    // archive_write_open. Returning the full size tells it that the block was taken whole.
    auto append = +[](archive*, void* context, const void* data, size_t size) -> la_ssize_t {
        static_cast<std::string*>(context)->append(static_cast<const char*>(data), size);
        return static_cast<la_ssize_t>(size);
    };
    // Without this, libarchive pads the last block to its full block size and the string ends in
    // bytes that are not part of the ZIP.
    archive_write_set_bytes_in_last_block(writer.get(), 1);
    if (archive_write_open(writer.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK) {
        throw std::runtime_error(archive_error_string(writer.get()));
    }
    for (const auto& item : entries_) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), item.name.c_str());
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (item.kind) {
            case Kind::file:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_perm(entry.get(), 0644);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.data.size()));
                break;
            case Kind::zeros:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_perm(entry.get(), 0644);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(item.zeroCount));
                break;
            case Kind::folder:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                archive_entry_set_perm(entry.get(), 0755);
                break;
            case Kind::symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_perm(entry.get(), 0777);
                archive_entry_set_symlink(entry.get(), item.data.c_str());
                break;
        }
        if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
            throw std::runtime_error(archive_error_string(writer.get()));
        }
        if (item.kind == Kind::file && !item.data.empty()) {
            archive_write_data(writer.get(), item.data.data(), item.data.size());
        }
        if (item.kind == Kind::zeros) {
            // One block of 1 MiB is reused for the whole entry: a zeroCount of 2.5 MiB goes out as
            // 1 MiB, 1 MiB and 512 KiB, and a count of 0 skips the loop.
            const std::string block(1 << 20, '\0');
            for (std::uint64_t left = item.zeroCount; left > 0;) {
                const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, block.size()));
                archive_write_data(writer.get(), block.data(), size);
                left -= size;
            }
        }
    }
    // Closing sends the ZIP's central directory through append, so it has to come before out is
    // returned.
    archive_write_close(writer.get());
    return out;
}

void ZipBuilder::writeTo(const std::filesystem::path& path) const {
    // Opening empties the target before the archive is built, so a throw from bytes() leaves an
    // empty file behind.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    auto data = bytes();
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace folivar::test
