// ostrel_zip: packs files into a zip archive whose bytes depend only on the
// files' names and contents.
//
//   ostrel_zip <archive> <epoch seconds> <folder> <entry>...
//
// Each entry is a path relative to <folder> and is stored under exactly that
// name, in the order given, deflated. Every entry carries the time <epoch
// seconds> (read as UTC), owner and group 0, and mode 0755 when the file is
// executable by its owner, else 0644. No directory entries are written. The
// archive is removed again when any step fails.
#include <archive.h>
#include <archive_entry.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

bool read_file(const fs::path &path, std::string &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return false;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

bool executable(const fs::path &path)
{
    std::error_code ec;
    const fs::perms p = fs::status(path, ec).permissions();
    return !ec && (p & fs::perms::owner_exec) != fs::perms::none;
}

int fail(archive *a, const char *archive_path, const std::string &why)
{
    std::fprintf(stderr, "ostrel_zip: %s\n", why.c_str());
    if (a != nullptr) {
        archive_write_free(a);
    }
    std::remove(archive_path);
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: ostrel_zip <archive> <epoch seconds> <folder> <entry>...\n");
        return 2;
    }
    const char *archive_path = argv[1];
    const std::string_view epoch_text = argv[2];
    std::int64_t epoch = 0;
    const auto [end, ec] =
        std::from_chars(epoch_text.data(), epoch_text.data() + epoch_text.size(), epoch);
    if (ec != std::errc() || end != epoch_text.data() + epoch_text.size() || epoch < 0) {
        std::fprintf(stderr, "ostrel_zip: bad time '%s'\n", argv[2]);
        return 2;
    }
    const fs::path folder = argv[3];

    // Zip entries hold local time: make local time UTC.
    setenv("TZ", "UTC", 1);
    tzset();

    archive *a = archive_write_new();
    if (a == nullptr || archive_write_set_format_zip(a) != ARCHIVE_OK ||
        archive_write_set_options(a, "zip:compression=deflate") != ARCHIVE_OK ||
        archive_write_open_filename(a, archive_path) != ARCHIVE_OK) {
        return fail(a, archive_path,
                    std::string("cannot write ") + archive_path + ": " +
                        (a != nullptr ? archive_error_string(a) : "out of memory"));
    }
    for (int i = 4; i < argc; ++i) {
        const fs::path source = folder / argv[i];
        std::string bytes;
        if (!read_file(source, bytes)) {
            return fail(a, archive_path, "cannot read " + source.string());
        }
        archive_entry *entry = archive_entry_new();
        archive_entry_set_pathname(entry, argv[i]);
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_perm(entry, executable(source) ? 0755 : 0644);
        archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
        archive_entry_set_mtime(entry, static_cast<time_t>(epoch), 0);
        archive_entry_set_uid(entry, 0);
        archive_entry_set_gid(entry, 0);
        const bool written = archive_write_header(a, entry) == ARCHIVE_OK &&
                             archive_write_data(a, bytes.data(), bytes.size()) ==
                                 static_cast<la_ssize_t>(bytes.size());
        archive_entry_free(entry);
        if (!written) {
            return fail(a, archive_path,
                        std::string("cannot add ") + argv[i] + ": " + archive_error_string(a));
        }
    }
    if (archive_write_close(a) != ARCHIVE_OK) {
        return fail(a, archive_path, std::string("cannot finish ") + archive_path);
    }
    archive_write_free(a);
    return 0;
}
