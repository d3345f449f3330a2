#include "fmu_unpack.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

namespace ostrel_sim {

temp_folder::temp_folder()
{
    const char *base = std::getenv("TMPDIR");
    std::string pattern = (base != nullptr && base[0] == '/') ? base : "/tmp";
    while (pattern.size() > 1 && pattern.back() == '/') {
        pattern.pop_back();
    }
    pattern += "/ostrel-sim-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw fmu_error("cannot create a temporary folder from " + pattern + ": " +
                        std::strerror(errno));
    }
    path_ = pattern;
}

temp_folder::~temp_folder()
{
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

const std::string &temp_folder::path() const
{
    return path_;
}

namespace {

struct reader_deleter {
    void operator()(archive *a) const
    {
        archive_read_free(a);
    }
};
struct writer_deleter {
    void operator()(archive *a) const
    {
        archive_write_free(a);
    }
};

// True when the entry's path stays inside the folder it is extracted to.
bool is_safe_path(std::string_view path)
{
    if (path.empty() || path.front() == '/') {
        return false;
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) {
            end = path.size();
        }
        if (path.substr(start, end - start) == "..") {
            return false;
        }
        start = end + 1;
    }
    return true;
}

std::string error_text(archive *a)
{
    const char *text = archive_error_string(a);
    return text != nullptr ? text : "unknown error";
}

} // namespace

void unpack_fmu(const std::string &archive_path, const std::string &folder)
{
    const std::string what = "FMU " + archive_path;
    std::unique_ptr<archive, reader_deleter> in(archive_read_new());
    std::unique_ptr<archive, writer_deleter> out(archive_write_disk_new());
    if (!in || !out) {
        throw fmu_error(what + ": out of memory");
    }
    archive_read_support_format_zip(in.get());
    // Second line of defence behind the checks below.
    archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    if (archive_read_open_filename(in.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
        throw fmu_error(what + ": not a readable zip archive (" + error_text(in.get()) + ")");
    }
    for (;;) {
        archive_entry *entry = nullptr;
        const int r = archive_read_next_header(in.get(), &entry);
        if (r == ARCHIVE_EOF) {
            break;
        }
        if (r != ARCHIVE_OK) {
            throw fmu_error(what + ": not a readable zip archive (" + error_text(in.get()) + ")");
        }
        const char *name = archive_entry_pathname(entry);
        const std::string path = name != nullptr ? name : "";
        if (!is_safe_path(path)) {
            throw fmu_error(what + ": refused entry '" + path + "' (path leaves the archive)");
        }
        const auto type = archive_entry_filetype(entry);
        if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
            (type != AE_IFREG && type != AE_IFDIR)) {
            throw fmu_error(what + ": refused entry '" + path + "' (not a file or folder)");
        }
        archive_entry_set_pathname(entry, (folder + "/" + path).c_str());
        archive_entry_set_perm(entry, 0700);
        if (archive_write_header(out.get(), entry) != ARCHIVE_OK) {
            throw fmu_error(what + ": cannot extract '" + path + "': " + error_text(out.get()));
        }
        if (type == AE_IFREG) {
            const void *block = nullptr;
            std::size_t size = 0;
            la_int64_t offset = 0;
            int rb;
            while ((rb = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK) {
                if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK) {
                    throw fmu_error(what + ": cannot extract '" + path +
                                    "': " + error_text(out.get()));
                }
            }
            if (rb != ARCHIVE_EOF) {
                throw fmu_error(what + ": damaged entry '" + path + "': " + error_text(in.get()));
            }
        }
        if (archive_write_finish_entry(out.get()) != ARCHIVE_OK) {
            throw fmu_error(what + ": cannot extract '" + path + "': " + error_text(out.get()));
        }
    }
}

} // namespace ostrel_sim
