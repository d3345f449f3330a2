#include "outputs/matio_library.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

#include "base/output_file.h"

namespace ostrel_sim {

namespace {

template <typename F> void resolve(void *library, const char *name, F &to)
{
    void *f = dlsym(library, name);
    if (f == nullptr) {
        throw output_error(
            std::string("cannot write a MAT-file: " OSTREL_MATIO_SONAME " does not export ") +
            name);
    }
    to = reinterpret_cast<F>(f);
}

// HDF5, loaded with libmatio, is told before its first use not to close
// the files still open at the process's exit: a file whose writing failed
// (a full disk) cannot be closed, and HDF5's closing it once more at exit
// crashed the process after the run had reported the error. Every file
// that can be closed is closed by its writer, and a failed one is dropped.
// Looked up among libmatio's dependencies; a libmatio without HDF5 has
// nothing to tell.
void keep_hdf5_from_exit(void *library)
{
    using dont_atexit_fn = int (*)();
    if (void *f = dlsym(library, "H5dont_atexit")) {
        reinterpret_cast<dont_atexit_fn>(f)();
    }
}

matio_functions load()
{
    void *library = dlopen(OSTREL_MATIO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *why = dlerror();
        throw output_error(std::string("cannot write a MAT-file: ") +
                           (why != nullptr ? why : "cannot load " OSTREL_MATIO_SONAME));
    }
    keep_hdf5_from_exit(library);
    matio_functions f{};
    resolve(library, "Mat_CreateVer", f.CreateVer);
    resolve(library, "Mat_Close", f.Close);
    resolve(library, "Mat_VarCreate", f.VarCreate);
    resolve(library, "Mat_VarCreateStruct2", f.VarCreateStruct2);
    resolve(library, "Mat_VarSetStructFieldByName", f.VarSetStructFieldByName);
    resolve(library, "Mat_VarWrite", f.VarWrite);
    resolve(library, "Mat_VarWriteAppend", f.VarWriteAppend);
    resolve(library, "Mat_VarFree", f.VarFree);
    return f; // the library stays loaded for the process's life
}

} // namespace

const matio_functions &matio()
{
    static std::mutex m;
    static bool loaded = false;
    static matio_functions f{};
    const std::lock_guard<std::mutex> lock(m);
    if (!loaded) {
        f = load();
        loaded = true;
    }
    return f;
}

} // namespace ostrel_sim
