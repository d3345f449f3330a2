// ostrel-sim: unpacking an FMU archive.
//
// An FMU is a zip archive. unpack_fmu() extracts it into a fresh private
// folder (mkdtemp under $TMPDIR, else /tmp) that the returned object removes,
// with everything in it, when it is destroyed. Only regular files and
// folders are extracted: an entry with an absolute path, a ".." component,
// or that is a symbolic or hard link refuses the whole archive, so nothing
// is ever written outside the folder.
#ifndef OSTREL_SIM_FMU_UNPACK_H
#define OSTREL_SIM_FMU_UNPACK_H

#include <string>

#include "fmu_error.h"

namespace ostrel_sim {

// A folder that is removed recursively when the object goes.
class temp_folder {
  public:
    // Creates <$TMPDIR or /tmp>/ostrel-sim-XXXXXX; throws fmu_error on failure.
    temp_folder();
    ~temp_folder();
    temp_folder(const temp_folder &) = delete;
    temp_folder &operator=(const temp_folder &) = delete;

    const std::string &path() const; // absolute, without a trailing slash

  private:
    std::string path_;
};

// Extracts the zip archive at archive_path into folder (which exists and is
// empty). Throws fmu_error naming the archive when it cannot be read, is not
// a zip archive, or holds an entry that is refused as described above.
void unpack_fmu(const std::string &archive_path, const std::string &folder);

} // namespace ostrel_sim

#endif // OSTREL_SIM_FMU_UNPACK_H
